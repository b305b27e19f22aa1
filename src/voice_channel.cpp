// The channel back to the game client (voice_channel.h). Every function
// returns at once while no connection has asked (the channel's
// is_subscribed). The state is the session flag and the own client ID on the
// session's connection, which only the host can tell: it is asked without
// sessionLock, and the state is queued under the lock only while the session
// it asked about is still the current one (the generation has not moved on).
// A session start or end that came in between posts its own state. Hello
// subscribes under the same lock, so an event either sees the subscription
// and posts its state after hello's, or comes first and makes hello ask
// again. The channel drops a state equal to the one posted before.
#include "voice_channel.h"

#include "voice.h"
#include "voice_gate.h"
#include "voice_records.h"
#include "voice_scan.h"
#include "voice_session.h"
#include "voice_whisper.h"

#include <atomic>
#include <cstdio>

// The times hello asks the session's state before it takes the latest one.
constexpr int VOICE_HELLO_TRIES = 4;

// The channel (voice_set_channel); the struct it points to stays unchanged
// while set.
static std::atomic<const VoiceGameChannel *> gameChannel{nullptr};

void voice_set_channel(const VoiceGameChannel *channel) { gameChannel.store(channel, std::memory_order_release); }

static int voice_channel_subscribed(void) {
    const VoiceGameChannel *c = gameChannel.load(std::memory_order_acquire);
    return c != nullptr && c->is_subscribed != nullptr ? c->is_subscribed() : 0;
}

static void voice_channel_subscribe(const char *state, int length) {
    const VoiceGameChannel *c = gameChannel.load(std::memory_order_acquire);
    if (c != nullptr && c->subscribe != nullptr) (void)c->subscribe(state, length);
}

static void voice_channel_post_state(const char *state, int length) {
    const VoiceGameChannel *c = gameChannel.load(std::memory_order_acquire);
    if (c != nullptr && c->post_state != nullptr) (void)c->post_state(state, length);
}

static void voice_channel_post_event(const char *event, int length) {
    const VoiceGameChannel *c = gameChannel.load(std::memory_order_acquire);
    if (c != nullptr && c->post_event != nullptr) (void)c->post_event(event, length);
}

// The own client ID on the session's connection; 0 without a session or when
// the host cannot say. Asks the host: never under sessionLock.
static anyID voice_own_client(const VoiceSessionSnapshot &s) {
    if (!s.active()) return 0;
    anyID own = 0;
    return s.funcs->getClientID(s.handler, &own) == 0 ? own : 0;
}

// A connection that said hello with the gate sees "gate":true after the
// client ID.
static int voice_state_text(char *buf, size_t size, bool session, anyID own) {
    const int n = snprintf(buf, size,
                           "{\"type\":\"state\",\"plugin\":\"" QEM_PLUGIN_NAME "\",\"version\":\"" QEM_PLUGIN_VERSION
                           "\",\"protocol\":%d,\"session\":%s,\"clientId\":%u%s}",
                           VOICE_PROTOCOL, session ? "true" : "false", static_cast<unsigned>(own),
                           voice_gate_connected() ? ",\"gate\":true" : "");
    return n > 0 && static_cast<size_t>(n) < size ? n : -1;
}

// "gate":true turns the gate on for the connection (voice_gate.h).
static const VoicePattern kKeyGate = VOICE_KEY("gate");

void voice_hello(int record, const char *message, const char *end) {
    if (record >= 0) records[record].hello.store(true);
    voice_gate_hello(voice_get_bool(message, end, kKeyGate) != 0);
    char text[VOICE_POST_MAX];
    for (int attempt = 1;; ++attempt) {
        const VoiceSessionSnapshot asked = voice_session_snapshot();
        anyID own = voice_own_client(asked);
        plat_scoped_lock lock(&sessionLock);
        const bool current = voiceSession.generation == asked.generation;
        if (current || attempt == VOICE_HELLO_TRIES) {
            // Sessions that keep changing: the latest one, its client ID not
            // asked for.
            if (!current) own = 0;
            const bool active = voiceSession.handler != 0 && voiceSession.funcs != nullptr;
            const int length = voice_state_text(text, sizeof text, active, own);
            if (length > 0) voice_channel_subscribe(text, length);
            const bool owed = voiceSession.clearOwed && current && own != 0;
            lock.unlock();
            if (owed) voice_whisper_clear_owed(record);
            return;
        }
    }
}

void voice_state_changed(void) {
    if (!voice_channel_subscribed()) return;
    const VoiceSessionSnapshot asked = voice_session_snapshot();
    const anyID own = voice_own_client(asked);
    char text[VOICE_POST_MAX];
    plat_scoped_lock lock(&sessionLock);
    if (voiceSession.generation == asked.generation) {
        const int length = voice_state_text(text, sizeof text, asked.active(), own);
        if (length > 0) voice_channel_post_state(text, length);
    }
}

void voice_talk_status(uint64 handler, int status, int isReceivedWhisper, anyID client) {
    if (!voice_channel_subscribed()) return;
    const char *talking;
    if (status == TS3_STATUS_TALKING)
        talking = "true";
    else if (status == TS3_STATUS_NOT_TALKING || status == TS3_STATUS_TALKING_WHILE_DISABLED) // nobody hears it
        talking = "false";
    else
        return;
    if (handler == 0 || handler != talkHandler.load(std::memory_order_acquire)) return;
    char text[VOICE_POST_MAX];
    const int n = snprintf(text, sizeof text, "{\"type\":\"talking\",\"clientId\":%u,\"talking\":%s,\"whisper\":%s}",
                           static_cast<unsigned>(client), talking, isReceivedWhisper != 0 ? "true" : "false");
    if (n > 0 && static_cast<size_t>(n) < sizeof text) voice_channel_post_event(text, n);
}
