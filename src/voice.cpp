#include "voice.h"
// (being written)
void voice_init(const TS3Functions *) {}
void voice_shutdown(void) {}
void voice_process_message(const char *) {}
int json_get_int(const char *, const char *) { return 0; }
int json_get_bool(const char *, const char *) { return 0; }
float json_get_float(const char *, const char *) { return 0.0f; }
