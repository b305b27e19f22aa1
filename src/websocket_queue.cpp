// The output queue.
// - Frames and events keep their order; only events are ever dropped, the
//   oldest first, and every drop is counted for the next state taken.
// - The first state of a connection goes out ahead of every event queued
//   while it waits; later states go behind what was queued before them.
// - A frame is taken whole or not at all.
#include "websocket_queue.h"

#include "websocket_frame.h"

#include <stdio.h>
#include <string.h>

namespace {

// The state goes out again, after everything queued now; but the first
// state of the connection, while it waits, keeps its place.
void requeue_state(ws_outq *q) {
    if (q->state_length == 0) return;
    if (q->state_queued && !q->state_written) return;
    q->state_queued = true;
    q->state_before = q->count;
}

// Drops the event `at` places from the head; the entries before it move up
// by one.
void drop(ws_outq *q, unsigned at) {
    for (unsigned i = at; i > 0; --i) q->ring[(q->head + i) % WS_OUT_SLOTS] = q->ring[(q->head + i - 1) % WS_OUT_SLOTS];
    q->head = (q->head + 1) % WS_OUT_SLOTS;
    --q->count;
    if (q->state_before > at) --q->state_before; // it went out before the state
    ++q->dropped;
}

int text_frame(unsigned char *out, const char *text, int length) {
    const int header = ws_text_header(out, static_cast<uint64_t>(length));
    if (length > 0) memcpy(out + header, text, static_cast<size_t>(length));
    return header + length;
}

} // namespace

void ws_outq_reset(ws_outq *q) {
    q->head = 0;
    q->count = 0;
    q->large_used = 0;
    q->state_length = 0;
    q->state_queued = false;
    q->state_written = false;
    q->state_before = 0;
    q->dropped = 0;
}

int ws_outq_push(ws_outq *q, ws_out_kind kind, const char *text, int length) {
    if (kind == ws_out_kind::large && q->large_used) return -1;
    if (q->count == WS_OUT_SLOTS) {
        if (kind != ws_out_kind::event) return -1;
        unsigned at = 0;
        while (at < q->count && q->ring[(q->head + at) % WS_OUT_SLOTS].kind != ws_out_kind::event) ++at;
        if (at == q->count) { // nothing to give way: this event is the one dropped
            ++q->dropped;
            requeue_state(q);
            return 0;
        }
        drop(q, at);
        requeue_state(q);
    }
    ws_out_slot *slot = &q->ring[(q->head + q->count) % WS_OUT_SLOTS];
    slot->kind = kind;
    slot->length = length;
    if (kind == ws_out_kind::large) {
        if (length > 0) memcpy(q->large, text, static_cast<size_t>(length));
        q->large_used = 1;
    } else if (length > 0) {
        memcpy(slot->text, text, static_cast<size_t>(length));
    }
    ++q->count;
    return 0;
}

void ws_outq_set_state(ws_outq *q, const char *text, int length) {
    memcpy(q->state, text, static_cast<size_t>(length));
    q->state_length = length;
    requeue_state(q);
}

int ws_outq_post_state(ws_outq *q, const char *text, int length) {
    if (length == q->state_length && memcmp(q->state, text, static_cast<size_t>(length)) == 0) return 0;
    ws_outq_set_state(q, text, length);
    return 1;
}

bool ws_outq_pending(const ws_outq *q) { return q->count > 0 || q->state_queued; }

int ws_outq_state_message(char *out, const char *state, int length, unsigned dropped) {
    memcpy(out, state, static_cast<size_t>(length));
    if (dropped == 0) return length;
    // ,"dropped":N and the closing brace again; no comma in an empty object.
    int before = length - 2;
    while (before > 0 &&
           (state[before] == ' ' || state[before] == '\t' || state[before] == '\r' || state[before] == '\n'))
        --before;
    const char *comma = before >= 0 && state[before] == '{' ? "" : ",";
    const int extra = snprintf(out + length - 1, WS_STATE_EXTRA_MAX, "%s\"dropped\":%u", comma, dropped);
    out[length - 1 + extra] = state[length - 1];
    return length + extra;
}

int ws_outq_take(ws_outq *q, unsigned char *out, int room) {
    if (q->state_queued && q->state_before == 0) {
        if (room < WS_TEXT_HEADER_MAX + q->state_length + WS_STATE_EXTRA_MAX) return 0;
        char message[WS_OUT_TEXT_MAX + WS_STATE_EXTRA_MAX];
        const int length = ws_outq_state_message(message, q->state, q->state_length, q->dropped);
        q->dropped = 0;
        q->state_queued = false;
        q->state_written = true;
        return text_frame(out, message, length);
    }
    if (q->count == 0) return 0;
    const ws_out_slot *slot = &q->ring[q->head];
    if (room < WS_TEXT_HEADER_MAX + slot->length) return 0;
    int used;
    if (slot->kind == ws_out_kind::large) {
        used = text_frame(out, q->large, slot->length);
        q->large_used = 0;
    } else {
        used = text_frame(out, slot->text, slot->length);
    }
    q->head = (q->head + 1) % WS_OUT_SLOTS;
    --q->count;
    if (q->state_before > 0) --q->state_before;
    return used;
}
