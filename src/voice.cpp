// The voice unit's entry points (voice.h): the dispatcher of the game's
// messages and the life cycle of sessions, connections and the unload. The
// jobs are in files of their own: the scanners (voice_scan), the session
// (voice_session), what each connection set (voice_records), the position
// update (voice_position), the whisper list (voice_whisper), the filter
// message (voice_filter), the channel back to the game (voice_channel) and
// the gate a page may ask for (voice_gate), which learns of hellos,
// placements, session starts and ends and connection ends outside
// sessionLock.
#include "voice.h"

#include "voice_channel.h"
#include "voice_filter.h"
#include "voice_gate.h"
#include "voice_position.h"
#include "voice_records.h"
#include "voice_scan.h"
#include "voice_session.h"
#include "voice_whisper.h"

#include <cstring>

// The type patterns, in the order they are tried.
static const VoicePattern kTypePosition = VOICE_PATTERN("\"type\":\"positionUpdate\""),
                          kTypeWhisper = VOICE_PATTERN("\"type\":\"whisperUpdate\""),
                          kTypeFilter = VOICE_PATTERN("\"type\":\"audioFilter\""),
                          kTypeHello = VOICE_PATTERN("\"type\":\"hello\""),
                          kTypeLetThrough = VOICE_PATTERN("\"type\":\"letThrough\"");

void voice_connection_message(unsigned conn, const char *text) {
    // The first type found anywhere in the text wins.
    const char *end = text + strlen(text);
    const int record = voice_record_of(conn, true);
    if (voice_find(text, end, kTypePosition) != nullptr) {
        voice_position_update(record, text, end);
        return;
    }
    if (voice_find(text, end, kTypeWhisper) != nullptr) {
        voice_whisper_update(record, text);
        return;
    }
    if (voice_find(text, end, kTypeFilter) != nullptr) {
        voice_audio_filter(record, text);
        return;
    }
    if (voice_find(text, end, kTypeHello) != nullptr) {
        voice_hello(record, text, end);
        return;
    }
    if (voice_find(text, end, kTypeLetThrough) != nullptr) voice_gate_let_through(text);
}

void voice_process_message(const char *text) { voice_connection_message(0, text); }

void voice_init(const TS3Functions *table) {
    (void)voice_session_start(table);
    voice_state_changed();
}

void voice_shutdown(void) {
    if (voice_session_end(false) != 0) voice_state_changed();
}

// For one that said hello, nothing it set outlives it, so a game that
// restarts or dies leaves no one whispered to, loud or filtered.
void voice_connection_ended(unsigned conn, int act) {
    // Kept out first, then put back to the floor.
    voice_gate_connection_ended();
    const int record = voice_record_of(conn, false);
    if (record < 0) return;
    ConnRecord &r = records[record];
    if (!act && r.hello.load()) {
        r.stopped.store(true); // left to the unload
        return;
    }
    if (act && r.hello.load()) {
        // A session end that comes meanwhile makes its calls after these.
        const VoiceSessionMessage m(record);
        if (m.active()) voice_whisper_empty(m);
        voice_record_undo(record, m.active());
    }
    voice_record_clear(record, true);
}

void voice_unload(void) {
    const bool active = voice_session_snapshot().active();
    for (int i = 0; i < CONN_RECORDS; ++i)
        if (records[i].owner.load() != 0 && records[i].hello.load()) voice_record_undo(i, active);
    // The records still say which clients a page that said hello whispered to.
    const bool ended = voice_session_end(true) != 0;
    // A connection still served by a thread that outlived the stop keeps its
    // record, emptied, until its end.
    for (int i = 0; i < CONN_RECORDS; ++i)
        if (records[i].owner.load() != 0) voice_record_clear(i, records[i].stopped.load());
    if (ended) voice_state_changed();
}
