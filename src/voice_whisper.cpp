// The whisper list (voice_whisper.h). An update edits a copy taken under
// sessionLock, and the result takes the list's place under the lock: the
// lock is held for copying the list, never across the message's text.
#include "voice_whisper.h"

#include "voice_records.h"
#include "voice_scan.h"

#include <cstring>

// A copy of the whisper list that a whisper update edits without the lock,
// with its members as bits over the 16-bit client IDs: an ID is looked up
// in one step and only a removal that finds its ID searches the list, so an
// update costs at most 64 searches of 64 entries however many IDs its text
// carries. The order is the list's own: an addition goes to the end, the
// last entry moves into a removed one's place.
struct WhisperEdit {
    anyID clients[MAX_WHISPER_CLIENTS + 1];
    int count;
    uint64_t member[CLIENT_BIT_WORDS];
};

static bool voice_whisper_has(const WhisperEdit *e, anyID id) { return ((e->member[id >> 6] >> (id & 63u)) & 1u) != 0; }

static void voice_whisper_flip(WhisperEdit *e, anyID id) { e->member[id >> 6] ^= uint64_t{1} << (id & 63u); }

static void voice_whisper_add(WhisperEdit *e, anyID id) {
    // An ID of 0 is no client; stored, it would end the 0-terminated array
    // early and hide every later entry from the host.
    if (id == 0 || voice_whisper_has(e, id) || e->count >= MAX_WHISPER_CLIENTS) return;
    e->clients[e->count++] = id;
    voice_whisper_flip(e, id);
}

static void voice_whisper_remove(WhisperEdit *e, anyID id) {
    if (!voice_whisper_has(e, id)) return;
    for (int i = 0; i < e->count; ++i) {
        if (e->clients[i] == id) {
            --e->count;
            e->clients[i] = e->clients[e->count];
            voice_whisper_flip(e, id);
            return;
        }
    }
}

// Reads the update's lists and applies them to `e`, the whole add list
// first, whatever the order in the text.
static void voice_whisper_edit(WhisperEdit *e, const char *text) {
    memset(e->member, 0, sizeof e->member);
    for (int i = 0; i < e->count; ++i) voice_whisper_flip(e, e->clients[i]);
    const char *addList = voice_list_start(text, "\"add\"");
    const char *removeList = voice_list_start(text, "\"remove\"");
    anyID id;
    if (addList != nullptr)
        while (voice_list_next(&addList, &id)) voice_whisper_add(e, id);
    if (removeList != nullptr)
        while (voice_list_next(&removeList, &id)) voice_whisper_remove(e, id);
    e->clients[e->count] = 0;
}

// Whether the whisper list still is what `copy` was taken from. Under
// sessionLock.
static bool voice_whisper_unchanged(const anyID *copy, int count) {
    return voiceSession.whisperCount == count &&
           memcmp(voiceSession.whisperClients, copy, static_cast<size_t>(count) * sizeof(anyID)) == 0;
}

// The result takes the list's place unless the session ended or started
// afresh meanwhile. Within a session only the server thread edits the list;
// a list that changed all the same (a server thread that outlived a stop)
// is edited again under the lock, from what it is then.
void voice_whisper_update(int record, const char *text) {
    const VoiceSessionMessage m(record);
    if (!m.active()) return;

    anyID ownClient = 0;
    if (m.session.funcs->getClientID(m.session.handler, &ownClient) != 0) return;

    WhisperEdit edit;
    anyID before[MAX_WHISPER_CLIENTS];
    int countBefore = 0;
    {
        plat_scoped_lock lock(&sessionLock);
        // The session ended or started afresh since the check above.
        if (voiceSession.generation != m.session.generation) return;
        countBefore = voiceSession.whisperCount;
        memcpy(before, voiceSession.whisperClients, static_cast<size_t>(countBefore) * sizeof(anyID));
    }
    edit.count = countBefore;
    memcpy(edit.clients, before, static_cast<size_t>(countBefore) * sizeof(anyID));
    voice_whisper_edit(&edit, text);

    {
        plat_scoped_lock lock(&sessionLock);
        if (voiceSession.generation != m.session.generation) return;
        if (!voice_whisper_unchanged(before, countBefore)) {
            edit.count = voiceSession.whisperCount;
            memcpy(edit.clients, voiceSession.whisperClients, static_cast<size_t>(edit.count) * sizeof(anyID));
            voice_whisper_edit(&edit, text);
        }
        voiceSession.whisperCount = edit.count;
        memcpy(voiceSession.whisperClients, edit.clients, static_cast<size_t>(edit.count + 1) * sizeof(anyID));
        // Whoever the list now holds was whispered to by this connection.
        for (int i = 0; i < edit.count; ++i) voice_record_whisper(record, edit.clients[i]);
        voiceSession.clearOwed = false; // the list sent replaces the host's
    }

    m.session.funcs->requestClientSetWhisperList(m.session.handler, ownClient, nullptr,
                                                 edit.count > 0 ? edit.clients : nullptr, nullptr);
}

void voice_whisper_empty(const VoiceSessionMessage &m) {
    bool clear = false;
    {
        plat_scoped_lock lock(&sessionLock);
        clear = voiceSession.generation == m.session.generation &&
                (voiceSession.whisperCount > 0 || voiceSession.clearOwed);
        if (clear) {
            voiceSession.whisperCount = 0;
            voiceSession.whisperClients[0] = 0;
            voiceSession.clearOwed = true; // until the host's list is cleared
        }
    }
    anyID own = 0;
    if (m.session.funcs->getClientID(m.session.handler, &own) == 0 && clear) {
        {
            plat_scoped_lock lock(&sessionLock);
            if (voiceSession.generation == m.session.generation) voiceSession.clearOwed = false;
        }
        m.session.funcs->requestClientSetWhisperList(m.session.handler, own, nullptr, nullptr, nullptr);
    }
}

void voice_whisper_clear_owed(int record) {
    const VoiceSessionMessage m(record);
    if (!m.active()) return;
    anyID own = 0;
    if (m.session.funcs->getClientID(m.session.handler, &own) != 0) return;
    bool owed = false;
    {
        plat_scoped_lock lock(&sessionLock);
        owed =
            voiceSession.clearOwed && voiceSession.generation == m.session.generation && voiceSession.whisperCount == 0;
        if (owed) voiceSession.clearOwed = false;
    }
    if (owed) m.session.funcs->requestClientSetWhisperList(m.session.handler, own, nullptr, nullptr, nullptr);
}
