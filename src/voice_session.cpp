// The voice session (voice_session.h): its state, its start and end, and the
// message slots that carry an end's host calls owed to a message still
// acting on the session. An end copies handler, table and whisper list and
// clears the state under the lock, then makes its host calls on the copy.
#include "voice_session.h"

#include "voice_gate.h"
#include "voice_records.h"

#include <cstring>

plat_mutex sessionLock;
VoiceSessionState voiceSession;
std::atomic<uint64_t> sessionVolumes[CLIENT_BIT_WORDS];
std::atomic<uint64> talkHandler{0};
std::atomic<uint64_t> currentGeneration;

// The 3D sound settings of the session's connection: the host's distance
// factor (game units per metre) and rolloff scale.
constexpr float DISTANCE_FACTOR = 1.0f;
constexpr float ROLLOFF_SCALE = 1.5f;

// The host calls of a session's end that it has left to a message still
// acting on that session, with the session's own handler and table.
struct OwedEnd {
    bool owed;
    bool clear; // clear the whisper list of `own`
    uint64 handler;
    const TS3Functions *funcs;
    anyID own;
    int count; // whispered clients whose volume is set back
    anyID targets[MAX_WHISPER_CLIENTS];
    float volumes[MAX_WHISPER_CLIENTS];
};
// One per message in flight: a server thread that outlived a stop may still
// be inside one while the next run's thread reads. Under sessionLock.
struct MessageSlot {
    uint64_t generation; // the session the message acts on; 0: free
    OwedEnd end;
};
constexpr int MESSAGE_SLOTS = 4;
static MessageSlot messageSlots[MESSAGE_SLOTS];

// Under sessionLock.
static VoiceSessionSnapshot voice_session_locked(void) {
    return VoiceSessionSnapshot{voiceSession.handler, voiceSession.funcs, voiceSession.generation};
}

VoiceSessionSnapshot voice_session_snapshot(void) {
    plat_scoped_lock lock(&sessionLock);
    return voice_session_locked();
}

// Under sessionLock: a free slot taken for a message of the current
// session; -1 when none is free.
static int voice_take_slot(void) {
    for (int i = 0; i < MESSAGE_SLOTS; ++i) {
        if (messageSlots[i].generation == 0) {
            messageSlots[i].generation = voiceSession.generation;
            messageSlots[i].end.owed = false;
            return i;
        }
    }
    return -1;
}

VoiceSessionMessage::VoiceSessionMessage(int connection_record) : record(connection_record), session(), slot_(-1) {
    plat_scoped_lock lock(&sessionLock);
    session = voice_session_locked();
    if (session.active()) slot_ = voice_take_slot();
}

// The host calls that end a session: the own client's whisper list cleared
// (when its ID was known), then every whispered client's volume set back.
// With `later`, a later session runs on the same connection: its list
// (`list`, `listed` entries) goes out again after the clear, and clients
// whose volume it has set keep it. Not under sessionLock.
static void voice_end_calls(const OwedEnd &end, bool later, const anyID *list, int listed) {
    const TS3Functions *funcs = end.funcs;
    if (end.clear) funcs->requestClientSetWhisperList(end.handler, end.own, nullptr, nullptr, nullptr);
    if (end.clear && later && listed > 0)
        funcs->requestClientSetWhisperList(end.handler, end.own, nullptr, list, nullptr);
    for (int i = 0; i < end.count; ++i) {
        if (later && voice_bit(sessionVolumes, end.targets[i])) continue;
        funcs->setClientVolumeModifier(end.handler, end.targets[i], end.volumes[i]);
    }
}

// The message of slot `slot` has made its host calls: the end of its
// session, if it came meanwhile and left its calls to the message, is made
// now, on that session's own connection and table. When a later session
// already runs there (the message's thread outlived a stop), the end is made
// as a message of that session.
static void voice_finish_message(int slot) {
    if (slot < 0) return;
    OwedEnd end;
    anyID list[MAX_WHISPER_CLIENTS + 1];
    int listed = 0;
    int later = -1;
    {
        plat_scoped_lock lock(&sessionLock);
        MessageSlot &own = messageSlots[slot];
        end = own.end;
        own.end.owed = false;
        own.generation = 0;
        if (end.owed && voiceSession.handler == end.handler && voiceSession.funcs != nullptr) {
            later = voice_take_slot();
            listed = voiceSession.whisperCount;
            memcpy(list, voiceSession.whisperClients, static_cast<size_t>(listed) * sizeof(anyID));
            list[listed] = 0;
        }
    }
    if (!end.owed) return;
    voice_end_calls(end, later >= 0, list, listed);
    voice_finish_message(later);
}

VoiceSessionMessage::~VoiceSessionMessage() { voice_finish_message(slot_); }

uint64 voice_session_end(bool floor) {
    OwedEnd end;
    uint64_t ended = 0;
    {
        plat_scoped_lock lock(&sessionLock);
        const VoiceSessionSnapshot was = voice_session_locked();
        if (!was.active()) return 0;
        end.handler = was.handler;
        end.funcs = was.funcs;
        end.owed = true;
        end.count = voiceSession.whisperCount;
        for (int i = 0; i < end.count; ++i) {
            const anyID client = voiceSession.whisperClients[i];
            const bool hello_whispered = voice_records_end_whisper(client, end.handler, end.funcs, floor);
            end.targets[i] = client;
            end.volumes[i] = floor && hello_whispered ? MIN_VOLUME_DB : FULL_VOLUME_DB;
        }
        voiceSession.whisperCount = 0;
        voiceSession.clearOwed = false;
        voiceSession.funcs = nullptr;
        voiceSession.handler = 0;
        talkHandler.store(0, std::memory_order_release);
        ended = voiceSession.generation++;
        currentGeneration.store(voiceSession.generation);
    }
    voice_gate_session(0);

    end.own = 0;
    end.clear = end.funcs->getClientID(end.handler, &end.own) == 0;
    bool left_to_message = false;
    {
        plat_scoped_lock lock(&sessionLock);
        for (int i = 0; i < MESSAGE_SLOTS && !left_to_message; ++i) {
            if (messageSlots[i].generation != ended) continue;
            messageSlots[i].end = end;
            left_to_message = true;
        }
    }
    if (!left_to_message) voice_end_calls(end, false, nullptr, 0);
    return end.handler;
}

uint64 voice_session_start(const TS3Functions *table) {
    // A session that is active ends first, as at a disconnection: the host
    // must not keep whispering to a list the new session has forgotten.
    const uint64 ended = voice_session_end(false);

    uint64 *list = nullptr;
    bool listed = false;
    uint64 first = 0;
    if (table->getServerConnectionHandlerList(&list) == 0 && list != nullptr) {
        first = list[0];
        listed = true;
        table->freeMemory(list);
    }

    voice_clear_bits(sessionVolumes);
    uint64 handler = 0;
    {
        plat_scoped_lock lock(&sessionLock);
        voiceSession.whisperCount = 0;
        memset(voiceSession.whisperClients, 0, sizeof voiceSession.whisperClients);
        voiceSession.funcs = table;
        // Without a list the handler stays as it was.
        if (listed)
            voiceSession.handler = first;
        else if (ended != 0)
            voiceSession.handler = ended;
        handler = voiceSession.handler;
        talkHandler.store(handler, std::memory_order_release);
        ++voiceSession.generation;
        currentGeneration.store(voiceSession.generation);
    }
    voice_gate_session(handler);

    if (handler != 0) table->systemset3DSettings(handler, DISTANCE_FACTOR, ROLLOFF_SCALE);
    return handler;
}
