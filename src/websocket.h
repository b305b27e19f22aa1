// The local WebSocket server: one client at a time on 127.0.0.1, on a thread
// of its own, delivering every non-empty text message to a callback.
#ifndef QEM_WEBSOCKET_H
#define QEM_WEBSOCKET_H

// Message callback: the unmasked text, NUL-terminated at `length`, valid only
// during the call. [server thread]
typedef void (*ws_message_cb)(const char *text, int length);

#define WS_MAX_PAYLOAD 65535

// Binds 127.0.0.1:port and starts the server thread. 0 when the server runs,
// -1 when it did not start (or already runs).
int ws_server_start(int port, ws_message_cb callback);

// Stops the server: closes its sockets and waits at most 3000 ms for the
// thread. 0 when it was not running, else the socket library's clean-up
// result.
int ws_server_stop(void);

// 1 while a connection is held (from its accept to its close), else 0.
// [any thread]
int ws_server_is_connected(void);

// Sends one text frame to the connected client. 0 when the header and all
// bytes were handed to the platform, -1 without a client or on a short or
// failed send. [any thread]
int ws_server_send(const char *data, int length);

#endif
