// The output queue of one connection: frames and events in order in a ring,
// and the one state beside it with the number of ring entries that go out
// before it. Plain memory work: the caller holds the lock that guards it.
#ifndef QEM_WEBSOCKET_QUEUE_H
#define QEM_WEBSOCKET_QUEUE_H

#include "websocket.h"

constexpr int WS_OUT_SLOTS = 256;            // queued frames and events
constexpr int WS_OUT_TEXT_MAX = WS_POST_MAX; // a slot's text; a longer frame uses the one large slot
constexpr int WS_TEXT_HEADER_MAX = 10;       // the longest header of a frame the server writes

enum class ws_out_kind {
    event, // may be dropped, oldest first, when the ring is full
    frame, // an ordinary frame; never dropped (no call of the server queues one today)
    large, // a frame whose text is in the queue's large slot
};

struct ws_out_slot {
    ws_out_kind kind;
    int length;
    char text[WS_OUT_TEXT_MAX];
};

// The message that carries `state` (length bytes, a JSON object): the
// state, with `,"dropped":N` before its closing brace when `dropped` events
// gave way since the state before (no comma in an empty object); at most
// length + WS_STATE_EXTRA_MAX bytes into out. Its length.
int ws_outq_state_message(char *out, const char *state, int length, unsigned dropped);

struct ws_outq {
    ws_out_slot ring[WS_OUT_SLOTS];
    unsigned head, count;
    char large[WS_SEND_MAX];
    int large_used;
    char state[WS_OUT_TEXT_MAX]; // the latest state posted on the connection
    int state_length;            // 0: none posted yet
    bool state_queued;           // it waits to be taken
    bool state_written;          // a state has been taken on this connection
    unsigned state_before;       // ring entries taken before it
    unsigned dropped;            // events dropped since the last state taken
};

// Empties the queue: nothing queued or dropped, no state.
void ws_outq_reset(ws_outq *q);

// Appends a frame or event of 0 to WS_OUT_TEXT_MAX bytes (ws_out_kind::large:
// up to WS_SEND_MAX, while the large slot is free). When the ring is full an
// event makes room by dropping the oldest event (or is itself dropped when
// none is queued), counted, and the state is queued again to carry the
// count. 0 when there is something new to take, -1 when refused.
int ws_outq_push(ws_outq *q, ws_out_kind kind, const char *text, int length);

// Takes `text` (1 to WS_OUT_TEXT_MAX bytes) as the state and queues it: it
// replaces a state still waiting and goes behind everything queued now, but
// for the connection's first state, which keeps its place ahead of every
// event while it waits.
void ws_outq_set_state(ws_outq *q, const char *text, int length);

// As ws_outq_set_state when `text` differs from the state set last: 1, or
// 0 when unchanged (nothing queued).
int ws_outq_post_state(ws_outq *q, const char *text, int length);

// True while something waits to be taken.
bool ws_outq_pending(const ws_outq *q);

// Takes the next frame (header and payload) into out when it fits in `room`
// bytes: its length, or 0 when nothing waits or it does not fit. The state
// goes out as ws_outq_state_message words it with the count of events
// dropped.
int ws_outq_take(ws_outq *q, unsigned char *out, int room);

#endif
