// The voice session: the host connection the game's messages act on, its
// table and whisper list, and its start and end. The state is guarded by
// sessionLock, held only for short plain memory work: never across a host
// call (the host may hold its own locks while it calls us), nor across a
// message's text. Writers: the host's event thread (start, end), its main
// thread (the unload) and the server threads (messages).
#ifndef QEM_VOICE_SESSION_H
#define QEM_VOICE_SESSION_H

#include "host/ts3_host.h"
#include "platform/platform.h"
#include "voice.h"

#include <atomic>
#include <cstdint>

// The volume modifier of a player close by, and the one a whispered
// player's volume returns to when the session ends: the host's own volume.
constexpr float FULL_VOLUME_DB = 0.0f;

// Sets of 16-bit client IDs, one bit each, in atomic words (relaxed: a lost
// bit only leaves a client as it was set).
constexpr int CLIENT_BIT_WORDS = 65536 / 64;

inline bool voice_bit(const std::atomic<uint64_t> *bits, anyID client) {
    return ((bits[client >> 6].load(std::memory_order_relaxed) >> (client & 63u)) & 1u) != 0;
}

inline void voice_set_bit(std::atomic<uint64_t> *bits, anyID client, bool on) {
    std::atomic<uint64_t> &word = bits[client >> 6];
    const uint64_t bit = uint64_t{1} << (client & 63u);
    const uint64_t was = word.load(std::memory_order_relaxed);
    if (on && (was & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
    if (!on && (was & bit) != 0) word.fetch_and(~bit, std::memory_order_relaxed);
}

inline void voice_clear_bits(std::atomic<uint64_t> *bits) {
    for (int i = 0; i < CLIENT_BIT_WORDS; ++i) bits[i].store(0, std::memory_order_relaxed);
}

// The session, under sessionLock. A session is active while handler and
// funcs are set; generation changes with every start and end.
struct VoiceSessionState {
    uint64_t generation;
    uint64 handler;
    const TS3Functions *funcs;
    anyID whisperClients[MAX_WHISPER_CLIENTS + 1];
    int whisperCount;
    // A connection's end emptied the list while the host could not name the
    // own client: the host's list is cleared once the ID is known again.
    bool clearOwed;
};
extern plat_mutex sessionLock;
extern VoiceSessionState voiceSession;

// The clients whose volume a message of the current session has set, so
// that a late end of an earlier session leaves them alone. Cleared at a
// session's start.
extern std::atomic<uint64_t> sessionVolumes[CLIENT_BIT_WORDS];

// The session's connection for the talk event, which must not wait on
// sessionLock: the handler while a session is active, else 0. Stored under
// the lock wherever the session starts or ends, read without it.
extern std::atomic<uint64> talkHandler;

// The generation for readers without the lock: a message checks it before
// each call whether its session still runs. Written under sessionLock.
extern std::atomic<uint64_t> currentGeneration;

// What a thread takes of the session: the one copy of it.
struct VoiceSessionSnapshot {
    uint64 handler;
    const TS3Functions *funcs;
    uint64_t generation;
    bool active() const { return handler != 0 && funcs != nullptr; }
};
VoiceSessionSnapshot voice_session_snapshot(void);

// A message that acts on the session, on a server thread, for as long as it
// lives. The constructor takes the session (a snapshot) and, when one is
// active, a slot of its own with the session's generation. A session end
// that meets the slot leaves its host calls, with its own handler and table,
// in the slot, and the destructor makes them after the message's own (as a
// message of a later session on the same connection when one runs, so that
// nothing of the end undoes it). So neither a list nor a volume of an ended
// session outlives its end, the host's threads never wait for a server
// thread, and a thread that outlived a stop makes only its own session's
// end. A message makes no call for its session once that has ended
// (session_runs). The table is the plug-in's copy for the run, which no
// later run overwrites while a thread of this one may read it.
class VoiceSessionMessage {
  public:
    // `record`: the connection's record (voice_records.h), -1 for none.
    explicit VoiceSessionMessage(int record);
    ~VoiceSessionMessage();
    VoiceSessionMessage(const VoiceSessionMessage &) = delete;
    VoiceSessionMessage &operator=(const VoiceSessionMessage &) = delete;

    // Whether the message acts on a session: one was active and a slot was
    // free. When not, it makes no host call.
    bool active() const { return slot_ >= 0; }
    // Whether its session still runs; read without the lock (inline: a
    // position update asks before every host call).
    bool session_runs() const { return currentGeneration.load(std::memory_order_relaxed) == session.generation; }

    const int record;
    VoiceSessionSnapshot session; // as the constructor took it

  private:
    int slot_;
};

// Starts a session on the first connection of the host's list, with
// `table`; an active session ends first (voice_session_end). Without a list
// the connection stays the one the session had. The new session's handler
// (0 for none). Calls the host without holding the lock.
uint64 voice_session_start(const TS3Functions *table);

// Ends the active session, if there is one: clears the state and makes the
// host calls of its end (the own client's whisper list cleared, every
// whispered client's volume set back), or leaves them to a message that
// still acts on it. A whispered client goes back to the host's volume, or
// with `floor` (the unload) to the lowest one when a page that said hello
// whispered to it. The handler the session had (0 when none was active).
uint64 voice_session_end(bool floor);

#endif
