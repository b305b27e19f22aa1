// The local WebSocket server: one client at a time on 127.0.0.1, on a thread
// of its own, telling its user (ws_callbacks) every non-empty text message
// and every connection's end, and a queue of frames back to the client that
// only that thread writes.
#ifndef QEM_WEBSOCKET_H
#define QEM_WEBSOCKET_H

// Message callback: the unmasked text, NUL-terminated at `length`, valid only
// during the call, and the number of its connection (never 0, never reused
// while the module stays loaded). [server thread]
typedef void (*ws_message_cb)(const char *text, int length, unsigned connection);
// Connection end callback: the connection `connection` (as the message
// callback numbers it) has ended, after its last message; `current` is 0
// when the server is being stopped, else 1. [server thread]
typedef void (*ws_connection_end_cb)(unsigned connection, int current);
// Called by a run's server thread as the last thing it does. [server thread]
typedef void (*ws_thread_end_cb)(void *context);

// Log callback: one line of printable ASCII, NUL-terminated, at most
// WS_LOG_LINE_MAX bytes, valid only during the call; at most one per
// connection (today: a request refused for its Origin). [server thread]
typedef void (*ws_log_cb)(const char *line);
constexpr int WS_LOG_LINE_MAX = 160;

// What the server tells its user; a null one is not called.
struct ws_callbacks {
    ws_message_cb message = nullptr;
    ws_connection_end_cb connection_end = nullptr;
    ws_log_cb log = nullptr;
};

// The most payload a frame, or a message put together from fragments, may
// carry; a longer one ends the connection or is dropped.
constexpr int WS_MAX_PAYLOAD = 65535;
// The longest frame of the queue's own kinds (the large slot).
constexpr int WS_SEND_MAX = 65536;
// The longest event or state text.
constexpr int WS_POST_MAX = 192;
// The most bytes the state message adds to a state (the count of events
// dropped before it).
constexpr int WS_STATE_EXTRA_MAX = 32;

// [host main thread] from init, before any other call here. Binds
// 127.0.0.1:port and starts the server thread. 0 when the server runs, -1
// when it did not start (or already runs); a failed start leaves nothing
// open. The callbacks are taken for the run.
int ws_server_start(int port, const ws_callbacks &callbacks);

// [host main thread] before ws_server_start: the thread of the next run
// calls `ended(context)` as it ends, also when it outlived a stop.
void ws_server_on_thread_end(ws_thread_end_cb ended, void *context);

// [host main thread] from shutdown; harmless when not started. Stops the
// server: closes its sockets, discards everything queued and waits at most
// 3000 ms for the thread (one still inside the callback ends by itself and
// keeps the module loaded until then). 0 when it was not running, else the
// socket library's clean-up result.
int ws_server_stop(void);

// [any thread] never waits. True while a connection is held (from its
// accept to its close).
bool ws_server_is_connected(void);

// Output. Every call below copies the bytes into the queue of the current
// connection and returns at once; the server thread writes them, in the
// order they were queued, as the client reads. At the connection's end what
// it has not been sent goes out for up to 3 s (nothing after a close reply);
// what is left then, and everything at stop, is discarded.

// There is no call that sends a frame of the caller's own. Nothing sends
// one: the game's messages get no answer but the state and the events
// below. A send that waits until any length is written would either mix its
// bytes into the server thread's frames (pongs, close replies, states) or
// hold the calling thread, a voice client's, for as long as the client does
// not read; a send that only queues would report bytes as sent that a
// connection's end then throws away. The queue's frame kinds stay for such
// a call, should a message ever need one.

// [server thread] from the message callback. The connection being read asks
// for events and states: queues `state` (as ws_server_post_state takes it)
// ahead of any event, also when the connection had asked before and the
// state is unchanged. Until then, and on every other connection,
// ws_server_post_event and ws_server_post_state queue nothing. 0 when
// queued, -1 otherwise.
int ws_server_subscribe(const char *state, int length);

// [any thread] never waits, takes no lock. 1 while the current connection
// has asked for events and states, else 0: a hint, for skipping work nobody
// asked for (the voice unit's game channel takes it as is).
int ws_server_is_subscribed(void);

// [any thread] never waits on the client. Queues an event of 1 to
// WS_POST_MAX bytes on a subscribed connection. When the queue is full the
// oldest event is dropped and counted, and the state is queued again to
// carry the count. 0 when queued, -1 otherwise.
int ws_server_post_event(const char *text, int length);

// [any thread] never waits on the client. Queues the connection's state, a
// JSON object of 2 to WS_POST_MAX bytes whose last byte is its closing
// brace, when it differs from the state posted last on the connection: it
// replaces a state still waiting and takes its place behind everything
// queued now, but for the connection's first state, which keeps its place
// ahead of every event while it waits (the same holds for a state queued
// again to carry a count). When events were dropped since the previous
// state was written, the state goes out with `,"dropped":N` before its
// closing brace (ws_outq_state_message). 0 when queued or unchanged, -1
// otherwise.
int ws_server_post_state(const char *text, int length);

#endif
