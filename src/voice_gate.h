// The gate of a game page that asks for it in its hello ("gate":true): on
// the session's server connection, only voices the page lets through are
// heard; every other voice block comes out of the playback hook as zeros
// (audio_filter_gate.h). A voice is let through while the page's latest
// position update in the current session places it in reach (above the
// lowest volume), or while it is in the page's letThrough set. The gate
// stays on, with nobody let through, after a gated page has ended, until a
// page says hello again (with the gate: an empty start; without: the gate is
// off) or the voice session ends or starts afresh (the gate is off, or on
// with empty sets for a gated page that is still connected).
//
// The gate's own state is guarded by its lock, held for plain memory work
// only (never across a host call, never together with the session's
// sessionLock).
#ifndef QEM_VOICE_GATE_H
#define QEM_VOICE_GATE_H

#include "host/ts3_host.h"

#include <stdint.h>

// Hello on the connection being read, with the gate asked for or not.
// [server thread]
void voice_gate_hello(bool gate);

// Whether the connection being read said hello with the gate (its state
// message carries "gate":true). [any thread]
bool voice_gate_connected(void);

// The voice session started on `handler`, or ended (0).
// [host event thread; host main thread in shutdown]
void voice_gate_session(uint64 handler);

// The connection being read has ended (or the server stops). After a gated
// connection, nobody is let through until the next hello or session change.
// [server thread]
void voice_gate_connection_ended(void);

// A position update: begin before the update takes its session snapshot
// (its token, 0 when the connection is not gated), place every client the
// update names (in reach or not; the last word on a client counts), and end
// it with whether the update placed the listener, which makes what it placed
// the page's latest placement, unless the session or the connection's gate
// changed since begin. [server thread] no allocation.
uint64_t voice_gate_update_begin(void);
void voice_gate_place(anyID client, bool inReach);
void voice_gate_update_end(uint64_t token, bool placed);

// The letThrough message: its "clients" list replaces the set. Dropped on a
// connection without the gate, and without a list. [server thread] no
// allocation; O(1) work per ID.
void voice_gate_let_through(const char *text);

#endif
