// The channel back to the game client, through the plug-in's exports over
// real sockets: hello, the state and its changes, talking events, a client
// that stops reading, and the silence towards a client that never says
// hello.
//
//   qem_testhost channel MODULE [FILTER]
#include "hardening/harness.h"
#include "plugin_version.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using harness::kPort;
using harness::lines;
using harness::Loaded;
using harness::now_ms;

namespace {

const char *const kHello = "{\"type\":\"hello\",\"protocol\":1}";

std::string state(bool session, int client_id) {
    char buf[192];
    std::snprintf(buf, sizeof buf,
                  "{\"type\":\"state\",\"plugin\":\"QEM Voice\",\"version\":\"" QEM_PLUGIN_VERSION "\",\"protocol\":1,"
                  "\"session\":%s,\"clientId\":%d}",
                  session ? "true" : "false", client_id);
    return buf;
}

std::string talking(int client_id, bool on, bool whisper) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"type\":\"talking\",\"clientId\":%d,\"talking\":%s,\"whisper\":%s}",
                  client_id, on ? "true" : "false", whisper ? "true" : "false");
    return buf;
}

HostAnswers answers(anyID own, std::vector<uint64> handlers, unsigned client_id_result = 0) {
    HostAnswers a;
    a.own_client_id = own;
    a.handlers = handlers;
    a.get_client_id_result = client_id_result;
    return a;
}

bool open_client(std::unique_ptr<WsClient> &c) {
    c.reset(new WsClient);
    return harness::connect_client(*c, 20000) && c->handshake();
}

// ---- the state, step by step ----------------------------------------------

enum Action {
    HELLO,     // the client sends `text`
    STATUS,    // the host reports `status` for `handler`, answering with `answers`
    RECONNECT, // the client goes and a new one connects (no hello)
    RELOAD,    // the plug-in is shut down and initialised again; a new client connects
};

struct Step {
    const char *what;
    Action action;
    const char *text;
    uint64 handler;
    int status;
    HostAnswers answers;
    std::vector<std::string> want; // the text frames the client then receives
};

void case_state_transitions() {
    const HostAnswers one = answers(5, {1}), two_first = answers(9, {2, 1}),
                      id_fails = answers(9, {2, 1}, 1), none = HostAnswers();
    const Step steps[] = {
        {"hello before a session", HELLO, kHello, 0, 0, none, {state(false, 0)}},
        {"the session starts", STATUS, nullptr, 1, 4, one, {state(true, 5)}},
        {"a second hello sends the state again", HELLO, kHello, 0, 0, one, {state(true, 5)}},
        {"an unknown protocol number gets protocol 1", HELLO, "{\"type\":\"hello\",\"protocol\":7}", 0, 0, one,
         {state(true, 5)}},
        {"a hello without a number", HELLO, "{\"type\":\"hello\"}", 0, 0, one, {state(true, 5)}},
        {"the same connection again changes nothing", STATUS, nullptr, 1, 4, one, {}},
        {"statuses 1 to 3 change nothing", STATUS, nullptr, 1, 2, one, {}},
        {"a second server connection, first in the host's list", STATUS, nullptr, 2, 4, two_first,
         {state(true, 9)}},
        {"getClientID fails", STATUS, nullptr, 2, 4, id_fails, {state(true, 0)}},
        {"the session ends", STATUS, nullptr, 1, 0, one, {state(false, 0)}},
        {"a second disconnect changes nothing", STATUS, nullptr, 2, 0, one, {}},
        {"a session starts again", STATUS, nullptr, 1, 4, one, {state(true, 5)}},
        {"a reconnecting client hears nothing before hello", RECONNECT, nullptr, 0, 0, one, {}},
        {"a session change is not sent to it", STATUS, nullptr, 2, 4, two_first, {}},
        {"hello after the session started", HELLO, kHello, 0, 0, two_first, {state(true, 9)}},
        {"reload: the new client hears nothing before hello", RELOAD, nullptr, 0, 0, one, {}},
        {"hello after a reload finds no session", HELLO, kHello, 0, 0, one, {state(false, 0)}},
        {"the session starts after the reload", STATUS, nullptr, 1, 4, one, {state(true, 5)}},
    };
    std::unique_ptr<Loaded> p(new Loaded);
    REQUIRE(p->inited);
    std::unique_ptr<WsClient> c;
    REQUIRE(open_client(c));
    for (const Step &s : steps) {
        std::printf("    %s\n", s.what);
        recorder::set_answers(s.answers);
        switch (s.action) {
        case HELLO:
            REQUIRE(c->send_text(s.text));
            break;
        case STATUS:
            p->m.onConnectStatusChangeEvent(s.handler, s.status, 0);
            break;
        case RECONNECT:
            c->close();
            REQUIRE(open_client(c));
            break;
        case RELOAD:
            p->shutdown();
            CHECK(harness::closed_by_server(*c)); // the connection just ends
            c->close();
            REQUIRE(p->init());
            REQUIRE(open_client(c));
            break;
        }
        std::vector<std::string> got;
        CHECK(ws_texts_until_pong(*c, &got));
        CHECK_EQ_STR(lines(got), lines(s.want));
    }
}

// ---- talking events ---------------------------------------------------------

void case_talking_events() {
    Loaded p;
    REQUIRE(p.inited);
    recorder::set_answers(answers(5, {1}));
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient c;
    REQUIRE(harness::connect_client(c));
    REQUIRE(c.handshake());
    REQUIRE(c.send_text(kHello));
    CHECK_TEXTS(c, state(true, 5));

    struct Event {
        uint64 handler;
        int status, whisper;
        anyID client;
        const char *want; // empty: nothing is sent
    };
    const std::string on7 = talking(7, true, false), off7 = talking(7, false, false),
                      whisper8 = talking(8, true, true), off8 = talking(8, false, true), own = talking(5, true, false),
                      max = talking(65535, true, true);
    const Event events[] = {
        {1, 1, 0, 7, on7.c_str()},       // talking
        {1, 0, 0, 7, off7.c_str()},      // stopped
        {1, 2, 0, 7, off7.c_str()},      // talking with the microphone off: not heard
        {1, 1, 1, 8, whisper8.c_str()},  // whispering to us
        {1, 0, 7, 8, off8.c_str()},      // any nonzero whisper flag is true
        {1, 1, 0, 5, own.c_str()},       // the own client: the microphone indicator
        {1, 1, -1, 65535, max.c_str()},  //
        {1, 3, 0, 7, ""},                // unknown statuses are ignored
        {1, -1, 0, 7, ""},               //
        {2, 1, 0, 7, ""},                // another server connection
        {0, 1, 0, 7, ""},                // no connection
    };
    std::vector<std::string> want;
    for (const Event &e : events) {
        p.m.onTalkStatusChangeEvent(e.handler, e.status, e.whisper, e.client);
        if (*e.want) want.push_back(e.want);
    }
    std::vector<std::string> got;
    CHECK(ws_texts_until_pong(c, &got));
    CHECK_EQ_STR(lines(got), lines(want));
    CHECK(recorder::calls_of(QEM_TS3_INDEX(getClientID)).size() == 2); // hello and the start, none per event

    // Without a session nothing is sent.
    p.m.onConnectStatusChangeEvent(1, 0, 0);
    p.m.onTalkStatusChangeEvent(1, 1, 0, 7);
    CHECK_TEXTS(c, state(false, 0));
}

// ---- a client that never says hello -----------------------------------------

// Every byte the server sends to a client that never says hello, and every
// host call, through a session with every kind of message and event: the
// answer to the request, the pong and the close reply, nothing else.
void case_silent_without_hello() {
    Loaded p;
    REQUIRE(p.inited);
    recorder::set_answers(answers(42, {1}));
    WsClient c;
    REQUIRE(harness::connect_client(c));
    std::string response;
    REQUIRE(c.handshake(&response));
    recorder::reset();
    recorder::set_answers(answers(42, {1}));
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    const char *const messages[] = {
        "{\"type\":\"whisperUpdate\",\"add\":[12]}",
        "{\"type\":\"audioFilter\",\"clientId\":3,\"filter\":\"radio\",\"then\":{\"type\":\"hello\"}}",
        "{\"type\":\"whisperUpdate\",\"remove\":[12],\"x\":{\"type\":\"hello\",\"protocol\":1}}",
        "{\"type\":\"helloWorld\",\"protocol\":1}",
        "{\"type\": \"hello\",\"protocol\":1}",
        "{\"type\":\"Hello\",\"protocol\":1}",
        "{\"type\":\"state\",\"session\":true}",
    };
    for (const char *m : messages) REQUIRE(c.send_text(m));
    // The pong says every message has been handled.
    REQUIRE(c.send_raw(ws_frame(0x9, "", true)));
    std::string rest;
    char buf[4096];
    while (rest.size() < 2) {
        int n = plat_recv(c.sock, buf, 2 - (int)rest.size());
        REQUIRE(n > 0);
        rest.append(buf, (size_t)n);
    }
    for (int i = 0; i < 50; ++i) p.m.onTalkStatusChangeEvent(1, i & 1, 0, (anyID)(i + 1));
    p.m.onConnectStatusChangeEvent(1, 0, 0);
    REQUIRE(c.send_raw(ws_frame(0x8, std::string("\x03\xE8", 2), true)));
    for (int i = 0; i < 1000; ++i) {
        int n = plat_recv(c.sock, buf, sizeof buf);
        if (n <= 0) break;
        rest.append(buf, (size_t)n);
    }
    CHECK_EQ_STR(response.substr(0, 13), "HTTP/1.1 101 ");
    CHECK_EQ_STR(rest, std::string("\x8A\x00\x88\x02\x03\xE8", 6));
    std::vector<std::string> calls;
    for (const HostCall &call : recorder::calls()) calls.push_back(call.describe());
    CHECK_EQ_STR(lines(calls),
                 lines({"logMessage(\"QEM Voice: Verbunden mit Server\", 4, \"QEM Voice\", 0)",
                        "getServerConnectionHandlerList", "freeMemory", "systemset3DSettings(1, 1, 1.5)",
                        "getClientID(1)", "printMessageToCurrentTab(\"[QEM Voice] Verbunden (Client-ID: 42)\")",
                        "getClientID(1)", "requestClientSetWhisperList(1, 42, null, [12, 0], null)",
                        "getClientID(1)", "requestClientSetWhisperList(1, 42, null, null, null)",
                        "logMessage(\"QEM Voice: Getrennt vom Server\", 4, \"QEM Voice\", 0)", "getClientID(1)",
                        "requestClientSetWhisperList(1, 42, null, null, null)"}));
}

// ---- a client that stops reading ---------------------------------------------

const int kEvents = 100000;

// The event raised i-th: clients 1 to 50000, talking on and off in turn.
std::string raised(int i) { return talking(i % 50000 + 1, (i / 50000) % 2 == 0, false); }

// The count of `"dropped":N` in a state text, or 0.
long long dropped_in(const std::string &text) {
    const char *at = std::strstr(text.c_str(), ",\"dropped\":");
    return at ? std::atoll(at + 11) : 0;
}

void case_client_that_never_reads() {
    Loaded p;
    REQUIRE(p.inited);
    recorder::set_answers(answers(5, {1}));
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient c;
    REQUIRE(harness::connect_client(c));
    REQUIRE(c.handshake());
    REQUIRE(c.send_text(kHello));
    CHECK_TEXTS(c, state(true, 5));

    // The client stops reading. Every event call returns, and the client's
    // own messages are still carried out while its socket is full.
    const harness::Memory before = harness::memory();
    size_t whispers = recorder::calls_of(QEM_TS3_INDEX(requestClientSetWhisperList)).size();
    for (int i = 0; i < kEvents; ++i) {
        p.m.onTalkStatusChangeEvent(1, (i / 50000) % 2 == 0 ? 1 : 0, 0, (anyID)(i % 50000 + 1));
        if (i % 10000 == 9999) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "{\"type\":\"whisperUpdate\",\"add\":[%d]}", i / 10000 + 1);
            REQUIRE(c.send_text(msg));
            ++whispers;
            long long deadline = now_ms() + 20000;
            while (recorder::calls_of(QEM_TS3_INDEX(requestClientSetWhisperList)).size() < whispers &&
                   now_ms() < deadline)
                plat_sleep_ms(1);
            CHECK_EQ_INT(recorder::calls_of(QEM_TS3_INDEX(requestClientSetWhisperList)).size(), whispers);
        }
    }
    const harness::Memory after = harness::memory();
    std::printf("    resident memory %lld KiB before, %lld KiB after %d events\n", before.rss_kb, after.rss_kb,
                kEvents);
    if (!harness::sanitized_build() && before.rss_kb > 0) CHECK(after.rss_kb - before.rss_kb < 4096);

    // Now it reads: every event raised either arrives, in the order raised
    // (the oldest are the ones dropped), or is counted in a state. The
    // newest event always arrives.
    long long got_events = 0, dropped = 0;
    int next = 0; // the raised event the next one received may be
    bool in_order = true, last_seen = false;
    int op = 0;
    std::string text;
    while (got_events + dropped < kEvents && c.recv_frame(&op, &text)) {
        if (op != 0x1) continue;
        if (text.compare(0, 16, "{\"type\":\"state\",") == 0) {
            dropped += dropped_in(text);
            continue;
        }
        while (next < kEvents && raised(next) != text) ++next;
        if (next == kEvents) {
            in_order = false;
            break;
        }
        if (next == kEvents - 1) last_seen = true;
        ++next;
        ++got_events;
    }
    std::printf("    %lld events arrived, %lld dropped\n", got_events, dropped);
    CHECK_EQ_INT(got_events + dropped, kEvents);
    CHECK(dropped > 0);
    CHECK(in_order);
    CHECK(last_seen);
    CHECK_TEXTS(c); // nothing more, and the connection still serves

    // Stop while the client has stopped reading again, with its socket full:
    // the connection just ends.
    for (int i = 0; i < 20000; ++i) p.m.onTalkStatusChangeEvent(1, 1, 0, (anyID)(i % 100 + 1));
    p.shutdown();
    CHECK(harness::closed_by_server(c));
}

// ---- pings from a client that reads nothing yet -------------------------------

const int kPings = 200000;
const size_t kPingBatch = 250; // pings per send, so the client's sends stay few

// The payload of ping i: 125 bytes that tell it from every other.
std::string ping_payload(int i) {
    char head[32];
    std::snprintf(head, sizeof head, "ping %06d ", i);
    std::string p(head);
    p.resize(125, 'p');
    return p;
}

struct Pinger {
    WsClient *client;
    int pings;
    bool close_after; // a close with status 1000 follows the last ping
    std::atomic<int> sent{0};
    std::atomic<int> done{0}; // 1 all sent, -1 a send failed
};

PLAT_THREAD_FUNC(pinger_body) {
    Pinger *p = static_cast<Pinger *>(arg);
    int i = 0;
    while (i < p->pings) {
        std::string batch;
        const int first = i;
        for (; i < p->pings && (size_t)(i - first) < kPingBatch; ++i) batch += ws_frame(0x9, ping_payload(i), true);
        if (!p->client->send_raw(batch)) {
            p->done.store(-1);
            PLAT_THREAD_RETURN(0);
        }
        p->sent.store(i);
    }
    if (p->close_after && !p->client->send_raw(ws_frame(0x8, std::string("\x03\xE8", 2), true))) {
        p->done.store(-1);
        PLAT_THREAD_RETURN(0);
    }
    p->done.store(1);
    PLAT_THREAD_RETURN(0);
}

// Waits until the pinger has sent everything or has made no progress for a
// second (its socket is full: the server has stopped reading); at most
// `limit_ms`. What it had sent by then.
int wait_pinger_still(const Pinger &p, int limit_ms) {
    const long long end = now_ms() + limit_ms;
    int last = -1;
    long long since = now_ms();
    while (p.done.load() == 0 && now_ms() < end) {
        const int sent = p.sent.load();
        if (sent != last) {
            last = sent;
            since = now_ms();
        } else if (now_ms() - since >= 1000) {
            break;
        }
        plat_sleep_ms(10);
    }
    return p.sent.load();
}

// A client that never says hello sends 200,000 pings of 125 bytes and a
// close before it reads a byte (from a thread of its own: its sends stall
// once the server stops reading it), then reads: every ping's pong, in
// order, and then the close's reply, as a server that sends every reply
// before it reads on would give them. A second such client is left stalled
// with its socket full, and a stop ends it; a client after the reload is
// served.
void case_pings_before_reading() {
    Loaded p;
    REQUIRE(p.inited);
    WsClient c;
    REQUIRE(harness::connect_client(c, 30000));
    REQUIRE(c.handshake());
    Pinger pinger;
    pinger.client = &c;
    pinger.pings = kPings;
    pinger.close_after = true;
    plat_thread thread;
    REQUIRE(plat_thread_start(pinger_body, &pinger, &thread) == 0);
    const int before = wait_pinger_still(pinger, 120000);
    std::printf("    %d pings sent before the client read anything%s\n", before,
                pinger.done.load() == 1 ? " (all of them)" : "");

    // The pongs, parsed from large receives (fewer calls under Wine).
    std::string buf;
    size_t at = 0;
    int pongs = 0;
    bool in_order = true, close_reply = false, other = false;
    char chunk[65536];
    while (!close_reply && !other) {
        while (buf.size() - at >= 2) {
            const unsigned char b0 = (unsigned char)buf[at], b1 = (unsigned char)buf[at + 1];
            const size_t len = b1 & 0x7F;
            if (len > 125 || buf.size() - at < 2 + len) break;
            const std::string payload = buf.substr(at + 2, len);
            at += 2 + len;
            if (b0 == 0x8A && pongs < kPings) {
                if (in_order && payload != ping_payload(pongs)) {
                    in_order = false;
                    std::printf("    pong %d carries \"%.12s\"\n", pongs, payload.c_str());
                }
                ++pongs;
            } else if (b0 == 0x88) {
                close_reply = payload == std::string("\x03\xE8", 2);
                other = !close_reply;
                break;
            } else {
                other = true;
                break;
            }
        }
        if (close_reply || other) break;
        if (at > (1u << 20)) {
            buf.erase(0, at);
            at = 0;
        }
        const int n = plat_recv(c.sock, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, (size_t)n);
    }
    const int waited = plat_thread_wait(thread, 60000);
    plat_thread_close(thread, waited);
    std::printf("    %d pongs of %d pings, close reply %s\n", pongs, kPings, close_reply ? "received" : "missing");
    CHECK_EQ_INT(waited, 0);
    CHECK_EQ_INT(pinger.done.load(), 1);
    CHECK_EQ_INT(pongs, kPings);
    CHECK(in_order);
    CHECK(close_reply);
    CHECK(!other);
    CHECK(harness::closed_by_server(c));
    c.close();

    // Stalled: the client's socket is full both ways. Stop ends it.
    WsClient stalled;
    REQUIRE(harness::connect_client(stalled, 30000));
    REQUIRE(stalled.handshake());
    Pinger more;
    more.client = &stalled;
    more.pings = kPings;
    more.close_after = false;
    REQUIRE(plat_thread_start(pinger_body, &more, &thread) == 0);
    const int stalled_at = wait_pinger_still(more, 120000);
    const long long t0 = now_ms();
    p.shutdown();
    std::printf("    stop with a stalled client (%d pings sent): %lld ms\n", stalled_at, now_ms() - t0);
    CHECK(harness::closed_by_server(stalled));
    stalled.close(); // ends a send that still waits
    const int ended = plat_thread_wait(thread, 60000);
    plat_thread_close(thread, ended);
    CHECK_EQ_INT(ended, 0);
    REQUIRE(p.init());
    WsClient next;
    REQUIRE(harness::connect_client(next, 30000));
    REQUIRE(next.handshake());
    CHECK(next.sync());
}

// ---- events, connection changes, reconnects and reloads at once ---------------

std::atomic<int> g_race_stop{0};
PluginModule *g_race_module = nullptr;

PLAT_THREAD_FUNC(race_talk) {
    (void)arg;
    for (int i = 0; i < 200000 && !g_race_stop.load(); ++i) {
        g_race_module->onTalkStatusChangeEvent(1, i & 1, (i >> 1) & 1, (anyID)(i % 300 + 1));
        if (i % 64 == 0) plat_sleep_ms(0);
    }
    PLAT_THREAD_RETURN(0);
}

PLAT_THREAD_FUNC(race_status) {
    (void)arg;
    for (int i = 0; i < 2000 && !g_race_stop.load(); ++i) {
        g_race_module->onConnectStatusChangeEvent(1, (i & 1) ? 0 : 4, 0);
        plat_sleep_ms(1);
    }
    PLAT_THREAD_RETURN(0);
}

// Host threads raise talk and connection events while clients come, say
// hello, read a little and go, and the server stops and starts: every
// client's first frame is a state, and (for the sanitizers) nothing races.
void case_events_race_reconnects_and_stops() {
    Loaded p;
    REQUIRE(p.inited);
    recorder::set_answers(answers(5, {1}));
    recorder::set_keep_calls(false);
    g_race_module = &p.m;
    g_race_stop = 0;
    plat_thread talk, status;
    REQUIRE(plat_thread_start(race_talk, nullptr, &talk) == 0);
    REQUIRE(plat_thread_start(race_status, nullptr, &status) == 0);
    for (int round = 0; round < 12; ++round) {
        for (int k = 0; k < 3; ++k) {
            WsClient c;
            REQUIRE(harness::connect_client(c));
            REQUIRE(c.handshake());
            REQUIRE(c.send_text(kHello));
            std::vector<std::string> got;
            CHECK(ws_texts_until_pong(c, &got));
            CHECK(!got.empty() && got[0].compare(0, 16, "{\"type\":\"state\",") == 0);
            for (const std::string &t : got)
                CHECK(t.compare(0, 16, "{\"type\":\"state\",") == 0 || t.compare(0, 18, "{\"type\":\"talking\",") == 0);
            if (k == 1) harness::set_abortive_close(c.sock);
        }
        // The plug-in stops and starts as at a reload, the events going on
        // (the voice client raises none during shutdown and init; the
        // plug-in must bear it all the same).
        p.shutdown();
        REQUIRE(p.init());
    }
    g_race_stop = 1;
    int talk_running = plat_thread_wait(talk, 20000), status_running = plat_thread_wait(status, 20000);
    CHECK(talk_running == 0 && status_running == 0);
    plat_thread_close(talk, talk_running);
    plat_thread_close(status, status_running);
    recorder::set_keep_calls(true);
}

const check::Case kCases[] = {
    {"state_transitions", case_state_transitions},
    {"talking_events", case_talking_events},
    {"silent_without_hello", case_silent_without_hello},
    {"client_that_never_reads", case_client_that_never_reads},
    {"pings_before_reading", case_pings_before_reading},
    {"events_race_reconnects_and_stops", case_events_race_reconnects_and_stops},
};

} // namespace

int run_channel(const char *filter) { return check::run_all(kCases, sizeof kCases / sizeof kCases[0], filter); }
