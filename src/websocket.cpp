#include "websocket.h"
// (being written)
int ws_server_start(int, ws_message_cb) { return -1; }
int ws_server_stop(void) { return 0; }
int ws_server_is_connected(void) { return 0; }
int ws_server_send(const char *, int) { return -1; }
