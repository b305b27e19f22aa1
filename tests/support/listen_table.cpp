/*
 * Asks the platform layer for the counts; its result 0 means read.
 */
#include "listen_table.h"

#include "platform/platform_tools.h"

ListenCount listening_on(int port) {
    ListenCount n;
    n.read = plat_tcp_listening(port, &n.on_loopback, &n.elsewhere) == 0;
    return n;
}
