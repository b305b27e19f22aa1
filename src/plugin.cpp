#include "host/ts3_host.h"
