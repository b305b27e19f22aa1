// voice_process_message with a checking host table and an active voice
// session. An input is one or more messages, separated by NUL bytes (a NUL
// ends a message's text anyway), handled in one session that ends with the
// input. Checks on every host call:
// - only the ten entries the plug-in uses are called (the others abort), and
//   neither the log nor the chat tab for a message;
// - every whisper list is null or 0-terminated within 65 entries, so at most
//   64 IDs, with no ID twice;
// - every volume modifier is in [-40, 0] (a NaN is not), and 0 when the
//   session ends;
// - every call goes to the session's connection, with the documented fixed
//   arguments;
// and after every message each filter slot holds a level a message can set.
// The server's output calls are checked stand-ins: a hello (and only a
// message whose first type pattern is hello) subscribes with exactly the
// state of the session, and the state sent at the session's end is exactly
// the state without one; talk-status events raised after each message come
// out as the talking event of their values, or not at all. The gate: a
// hello that asks for it (its "gate": flag true) gets the state with
// "gate":true and turns it on for the session's connection; one without it
// turns it off; after the connection's end nobody is let through, and after
// the session's end the gate is off.
#include "audio_filter.h"
#include "audio_filter_gate.h"
#include "host/ts3_host.h"
#include "hostkit/host_table.h"
#include "voice.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

namespace {

const uint64 kHandler = 1;
const anyID kOwnClient = 42;

enum Phase { IDLE, MESSAGE, SESSION_END };
Phase g_phase = IDLE;

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "==VOICE FUZZ== %s\n", what);
    fflush(stderr);
    abort();
}

void expect(bool ok, const char *what) {
    if (!ok) finding(what);
}

// The checking table's entries.
struct CheckingHost {
    static unsigned freeMemory(void *p) {
        free(p);
        return 0;
    }

    static unsigned logMessage(const char *, int, const char *, uint64) {
        finding("a message or the session wrote to the log");
    }

    static void printMessageToCurrentTab(const char *) { finding("a message or the session wrote to the chat tab"); }

    static unsigned setClientVolumeModifier(uint64 h, anyID client, float v) {
        expect(h == kHandler, "volume modifier on another connection");
        expect(client != 0, "volume modifier for client 0");
        expect(v >= -40.0f && v <= 0.0f, "volume modifier outside [-40, 0] (or NaN)");
        if (g_phase == SESSION_END) expect(v == 0.0f, "the session's end set a volume other than 0");
        return 0;
    }

    static unsigned systemset3DListenerAttributes(uint64 h, const TS3_VECTOR *p, const TS3_VECTOR *f,
                                             const TS3_VECTOR *u) {
        expect(g_phase == MESSAGE, "listener placed outside a message");
        expect(h == kHandler, "listener placed on another connection");
        expect(p && f && u, "listener call with a null vector");
        expect(u->x == 0.0f && u->y == 1.0f && u->z == 0.0f, "listener up vector is not (0, 1, 0)");
        volatile float touch = p->x + p->y + p->z + f->x + f->y + f->z; // readable
        (void)touch;
        return 0;
    }

    static unsigned systemset3DSettings(uint64 h, float distance, float rolloff) {
        expect(g_phase == IDLE, "3D settings outside the session's start");
        expect(h == kHandler && distance == 1.0f && rolloff == 1.5f, "3D settings other than (1, 1.0, 1.5)");
        return 0;
    }

    static unsigned channelset3DAttributes(uint64 h, anyID client, const TS3_VECTOR *p) {
        expect(g_phase == MESSAGE, "player placed outside a message");
        expect(h == kHandler, "player placed on another connection");
        expect(client != 0, "player 0 placed");
        expect(p != nullptr, "player placed with a null vector");
        volatile float touch = p->x + p->y + p->z;
        (void)touch;
        return 0;
    }

    static unsigned requestClientSetWhisperList(uint64 h, anyID own, const uint64 *channels,
                                           const anyID *clients, const char *rc) {
        expect(h == kHandler && own == kOwnClient, "whisper list for another connection or client");
        expect(channels == nullptr && rc == nullptr, "whisper list with a channel list or return code");
        if (g_phase == SESSION_END) expect(clients == nullptr, "the session's end sent a client list");
        if (clients == nullptr) return 0;
        int n = 0;
        while (n <= 64 && clients[n] != 0) ++n; // reads at most 65 entries
        expect(n <= 64, "whisper list of more than 64 IDs or without its terminating 0");
        expect(n > 0, "an empty whisper list sent as an array instead of null");
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) expect(clients[i] != clients[j], "an ID twice in the whisper list");
        return 0;
    }

    static unsigned getClientID(uint64 h, anyID *out) {
        expect(h == kHandler, "own client ID asked on another connection");
        expect(out != nullptr, "getClientID with a null result pointer");
        *out = kOwnClient;
        return 0;
    }

    static unsigned getServerConnectionHandlerList(uint64 **out) {
        expect(g_phase == IDLE, "handler list asked outside the session's start");
        expect(out != nullptr, "handler list with a null result pointer");
        uint64 *list = (uint64 *)malloc(2 * sizeof(uint64));
        if (!list) return 1;
        list[0] = kHandler;
        list[1] = 0;
        *out = list;
        return 0;
    }

    static void unused(int index) {
        char what[96];
        snprintf(what, sizeof what, "table entry %d called, which the plug-in never calls", index);
        finding(what);
    }
};

// ---- the channel back to the game, recording what voice control sends ----

int g_subscribes = 0;       // subscribe calls in this input
bool g_subscribed = false;  // as the server would say
std::string g_posted_state; // the last state posted
std::string g_posted_event; // the last event posted

const char *const kStateActive = "{\"type\":\"state\",\"plugin\":\"QEM Voice\",\"version\":\"" QEM_PLUGIN_VERSION
                                 "\",\"protocol\":1,\"session\":true,\"clientId\":42}";
const char *const kStateGated = "{\"type\":\"state\",\"plugin\":\"QEM Voice\",\"version\":\"" QEM_PLUGIN_VERSION
                                "\",\"protocol\":1,\"session\":true,\"clientId\":42,\"gate\":true}";
bool g_gate = false; // the hello being handled asks for the gate
const char *const kStateNone = "{\"type\":\"state\",\"plugin\":\"QEM Voice\",\"version\":\"" QEM_PLUGIN_VERSION
                               "\",\"protocol\":1,\"session\":false,\"clientId\":0}";

void expect_post(const char *text, int length) {
    expect(text != nullptr && length >= 2 && length <= VOICE_POST_MAX, "an output text of a bad length");
    expect(strlen(text) >= (size_t)length, "an output text shorter than its length");
}

int record_subscribe(const char *state, int length) {
    expect_post(state, length);
    expect(g_phase == MESSAGE, "subscribed outside a message");
    expect(std::string(state, (size_t)length) == (g_gate ? kStateGated : kStateActive),
           "hello got a state other than the session's");
    ++g_subscribes;
    g_subscribed = true;
    return 0;
}

int record_is_subscribed(void) { return g_subscribed ? 1 : 0; }

int record_post_event(const char *text, int length) {
    expect_post(text, length);
    expect(g_subscribed, "an event for a client that did not say hello");
    g_posted_event.assign(text, (size_t)length);
    return 0;
}

int record_post_state(const char *text, int length) {
    expect_post(text, length);
    expect(g_subscribed, "a state for a client that did not say hello");
    g_posted_state.assign(text, (size_t)length);
    return 0;
}

const VoiceGameChannel kRecordingChannel = {record_subscribe, record_is_subscribed, record_post_state,
                                            record_post_event};

// Whether the first of the four type patterns the dispatcher tries is hello.
bool says_hello(const std::string &text) {
    const char *t = text.c_str();
    return !strstr(t, "\"type\":\"positionUpdate\"") && !strstr(t, "\"type\":\"whisperUpdate\"") &&
           !strstr(t, "\"type\":\"audioFilter\"") && strstr(t, "\"type\":\"hello\"");
}

// Whether a hello asks for the gate: the first "gate": with blanks and tabs
// after it, then a t or T.
bool asks_gate(const std::string &text) {
    const char *at = strstr(text.c_str(), "\"gate\":");
    if (at == nullptr) return false;
    at += 7;
    while (*at == ' ' || *at == '\t') ++at;
    return *at == 't' || *at == 'T';
}

// A talk-status event with values taken from the message, and what must come
// of it.
void raise_talk_status(const std::string &text) {
    const uint8_t b0 = text.size() > 0 ? (uint8_t)text[0] : 0, b1 = text.size() > 1 ? (uint8_t)text[1] : 0;
    const int status = (int)(b0 % 5) - 1; // -1 to 3
    const int whisper = (int)(b1 & 3) - 1;
    const anyID client = (anyID)(b0 * 257u + b1);
    const uint64 handler = (b1 & 4) ? kHandler + 1 : kHandler;
    g_posted_event.clear();
    voice_talk_status(handler, status, whisper, client);
    std::string want;
    if (g_subscribed && handler == kHandler && status >= 0 && status <= 2) {
        char buf[128];
        snprintf(buf, sizeof buf, "{\"type\":\"talking\",\"clientId\":%u,\"talking\":%s,\"whisper\":%s}",
                 (unsigned)client, status == 1 ? "true" : "false", whisper != 0 ? "true" : "false");
        want = buf;
    }
    expect(g_posted_event == want, "a talk-status event did not become its talking event");
}

const TS3Functions &table() {
    static const TS3Functions t = host_table<CheckingHost>();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    audio_filter_init();
    g_phase = IDLE;
    g_subscribes = 0;
    g_subscribed = false;
    g_gate = false;
    g_posted_state.clear();
    voice_set_channel(&kRecordingChannel);
    voice_init(&table());
    expect(g_posted_state.empty(), "a state before any hello");
    size_t at = 0;
    while (at <= size) {
        size_t end = at;
        while (end < size && data[end] != 0) ++end;
        // The message as the frame reader hands it: its own NUL-terminated copy.
        std::string text((const char *)data + at, end - at);
        g_phase = MESSAGE;
        const int subscribes = g_subscribes;
        const bool hello = says_hello(text);
        if (hello) g_gate = asks_gate(text);
        voice_process_message(text.c_str());
        g_phase = IDLE;
        expect(g_subscribes == subscribes + (hello ? 1 : 0), "hello not answered exactly when said");
        expect(audio_gate_handler() == (g_gate ? kHandler : 0), "the gate is not on exactly after a hello that asks");
        raise_talk_status(text);
        for (int c = 0; c < MAX_FILTERS; ++c) {
            MuffleLevel l = audio_filter_get_muffle((anyID)c);
            expect(l == MUFFLE_NONE || l == MUFFLE_MUFFLED || l == MUFFLE_VEHICLE || l == MUFFLE_RADIO,
                   "a message set a filter level no message chooses");
        }
        at = end + 1;
    }
    // The connection ends: what it set is undone through the same checked
    // table (only the calls a message may make).
    g_phase = MESSAGE;
    voice_connection_ended(0, 1);
    for (int w = 0; w < GATE_WORDS; ++w) expect(audio_gate_word(w) == 0, "a voice let through after the page ended");
    expect(audio_gate_handler() == (g_gate ? kHandler : 0), "the gate let go when the page ended");
    g_phase = SESSION_END;
    g_posted_state.clear();
    voice_shutdown();
    g_phase = IDLE;
    expect(g_posted_state == (g_subscribed ? kStateNone : ""), "the session's end sent the wrong state");
    expect(audio_gate_handler() == 0, "the gate is still on after the session's end");
    return 0;
}
