// What a connection has set, kept in a record of that connection alone (by
// the server's connection number) across the sessions it lives through, and
// undone at its end or the unload when it said hello.
#ifndef QEM_VOICE_RECORDS_H
#define QEM_VOICE_RECORDS_H

#include "voice_session.h"

#include <atomic>
#include <cstdint>

// The record of one connection: the clients it put above the lowest volume,
// or whose whisper a session end put back to the host's volume, on `handler`
// through `funcs`; the clients it gave a filter; and, under sessionLock, the
// clients it whispered to. Each record belongs to one connection (owner, its
// number + 1), so a thread that outlived a stop keeps to its own. Words are
// atomic: the unload and a session end meet the server threads here
// (relaxed: a lost mark only leaves a client as it was set).
struct ConnRecord {
    std::atomic<uint64_t> owner;
    std::atomic<uint64> handler;
    std::atomic<const TS3Functions *> funcs;
    std::atomic<bool> marked, hello, stopped;
    std::atomic<uint64_t> raised[CLIENT_BIT_WORDS];
    std::atomic<uint64_t> filtered[CLIENT_BIT_WORDS];
    bool whisperedAny;                    // under sessionLock
    uint64_t whispered[CLIENT_BIT_WORDS]; // under sessionLock
};
constexpr int CONN_RECORDS = 4;
extern ConnRecord records[CONN_RECORDS];

// The record of connection `conn`; with `take`, a free one becomes its own
// when it has none. -1 when there is none (every record is held by a
// connection of a thread that outlived a stop: nothing is recorded).
int voice_record_of(unsigned conn, bool take);

// Record `record` (-1: none) notes that its connection set `client` above
// the lowest volume (`raised`) or gave it a filter, or (`on` false) no
// longer did so.
void voice_record_mark(int record, bool raised, anyID client, bool on);

// Under sessionLock: the connection of record `record` whispers to `id`.
void voice_record_whisper(int record, anyID id);

// The volumes of a position update go on the message's connection. Marks
// made on another connection are undone first when the page said hello (it
// leaves nothing loud behind), else forgotten.
void voice_record_session(const VoiceSessionMessage &m);

// Under sessionLock, as a session on `handler` through `funcs` ends with
// `client` whispered: a record that whispered to it takes it as raised on
// that connection (unless `floor`, the unload). Whether a connection that
// said hello whispered to it.
bool voice_records_end_whisper(anyID client, uint64 handler, const TS3Functions *funcs, bool floor);

// Undoes what the record's connection set: every client it raised back to
// the lowest volume on the connection it was raised on (with `with_volumes`),
// every filter off. No lock held.
void voice_record_undo(int index, bool with_volumes);

// Forgets what the record holds; with `release` it is free for the next
// connection, else it keeps whether its connection said hello.
void voice_record_clear(int index, bool release);

#endif
