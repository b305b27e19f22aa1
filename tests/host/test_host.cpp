// The test host: loads the built plug-in only through its exports, as the
// voice client does, hands it a recording host table and drives it over real
// loopback sockets on its fixed port.
//
//   qem_testhost check MODULE [FILTER]  run the host's test cases
//   qem_testhost serve MODULE           load, init, connect; print every host
//                                       call; stdin closing ends it
//   qem_testhost demo MODULE            a scripted game session, explained
//   qem_testhost channel MODULE [FILTER] the cases of the channel back to the
//                                       game client (channel.cpp)
#include "hardening/harness.h"
#include "plugin_version.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int run_demo(const std::string &module_path);
int run_channel(const char *filter);
int run_gate(const char *filter);

using harness::kPort;
using harness::Loaded;
using harness::now_ms;

namespace {

std::vector<std::string> described(const std::vector<HostCall> &calls) {
    std::vector<std::string> out;
    for (const HostCall &c : calls) out.push_back(c.describe());
    return out;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += "\n        " + l;
    return s;
}

// The expected calls may be none: the trailing comma gives the list its
// argument either way.
#define CHECK_CALLS(...) CHECK_CALLS_(__VA_ARGS__, )
#define CHECK_CALLS_(got, ...) CHECK_EQ_STR(joined(described(got)), joined({__VA_ARGS__}))

const char *const kInitLog = "logMessage(\"QEM Voice: Plugin initialisiert (v" QEM_PLUGIN_VERSION ")\", 4, \"QEM Voice\", 0)";
const char *const kLoaded =
    "printMessageToCurrentTab(\"[QEM Voice] Plugin geladen \xE2\x80\x94 v" QEM_PLUGIN_VERSION " (WS Port: 17814)\")";
const char *const kShutdownLog =
    "logMessage(\"QEM Voice: Plugin wird entladen, stoppe WebSocket Server...\", 4, \"QEM Voice\", 0)";

void case_identity() {
    Loaded p(false);
    REQUIRE(p.ok);
    CHECK_EQ_STR(p.m.name(), "QEM Voice");
    CHECK_EQ_STR(p.m.version(), QEM_PLUGIN_VERSION);
    CHECK_EQ_INT(p.m.apiVersion(), 26);
    CHECK_EQ_STR(p.m.author(), "Kobaltwerk");
    CHECK_EQ_STR(p.m.description(),
                 "Proximity Voice Plugin fuer Velmora (FiveM). Nutzt Whisper-Listen und 3D Spatial "
                 "Audio fuer realistischen Voice Chat.");
    CHECK_EQ_INT(p.m.offersConfigure(), 0);
    CHECK_EQ_STR(p.m.commandKeyword(), "qem");
    // Events the plug-in does not act on, and loading itself, call nothing.
    p.m.onClientMoveEvent(1, 5, 2, 3, 0, "moved");
    p.m.onTalkStatusChangeEvent(1, 1, 0, 5);
    CHECK_CALLS(recorder::calls());
}

void case_init_and_shutdown_texts() {
    Loaded p;
    REQUIRE(p.ok);
    CHECK(p.inited);
    CHECK_CALLS(recorder::calls(), kInitLog, kLoaded);
    recorder::reset();
    p.shutdown();
    CHECK_CALLS(recorder::calls(), kShutdownLog);
}

void case_init_without_log_entry() {
    recorder::reset();
    TS3Functions t = recorder::table();
    t.logMessage = nullptr;
    HostedPlugin p;
    std::string error;
    REQUIRE(hosted_open(&p, harness::module_path, t, "qem-test-plugin-id", &error));
    CHECK(hosted_init(&p));
    CHECK_CALLS(recorder::calls(), kLoaded);
    p.m.setFunctionPointers(recorder::table());
    hosted_close(&p);
}

void case_port_in_use() {
    // Another program holds the port.
    REQUIRE(plat_net_startup() == 0);
    plat_socket other = plat_tcp_socket();
    plat_set_reuseaddr(other);
    REQUIRE(plat_bind_loopback(other, kPort) == 0 && plat_listen(other, 1) == 0);
    {
        Loaded p;
        REQUIRE(p.ok);
        CHECK(!p.inited);
        CHECK_CALLS(recorder::calls(), kInitLog,
                    "logMessage(\"QEM Voice: WebSocket Server konnte nicht auf Port 17814 gestartet "
                    "werden!\", 1, \"QEM Voice\", 0)",
                    "printMessageToCurrentTab(\"[QEM Voice] FEHLER: WebSocket Server Start "
                    "fehlgeschlagen!\")");
        // Shutdown after a failed init runs all its steps and completes.
        recorder::reset();
        p.shutdown();
        CHECK_CALLS(recorder::calls(), kShutdownLog);
    }
    plat_close(other);
    plat_net_cleanup();
}

void case_handshake_answer() {
    Loaded p;
    REQUIRE(p.inited);
    WsClient c;
    REQUIRE(c.connect(kPort));
    std::string response;
    REQUIRE(c.handshake(&response));
    CHECK_EQ_STR(response, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                               kRfcAccept + "\r\n\r\n");
    CHECK_EQ_INT(response.size(), 129);
}

void case_request_in_pieces_and_frame_in_same_packet() {
    Loaded p;
    REQUIRE(p.inited);
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient c;
    REQUIRE(c.connect(kPort));
    // The request arrives in three pieces, the last one carrying the start
    // of the first frame right after the blank line.
    std::string req = std::string("GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: ") + kRfcKey +
                      "\r\n\r\n";
    std::string frame = ws_frame(0x1, "{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"radio\"}", true);
    REQUIRE(c.send_raw(req.substr(0, 10)));
    plat_sleep_ms(50);
    REQUIRE(c.send_raw(req.substr(10, 30)));
    plat_sleep_ms(50);
    REQUIRE(c.send_raw(req.substr(40) + frame.substr(0, 3)));
    plat_sleep_ms(50);
    REQUIRE(c.send_raw(frame.substr(3)));
    std::string response;
    char ch;
    while (response.size() < 129 && plat_recv(c.sock, &ch, 1) == 1) response += ch;
    CHECK_EQ_INT(response.size(), 129);
    REQUIRE(c.sync());
    short block[4] = {10000, 10000, 10000, 10000};
    p.m.onEditPlaybackVoiceDataEvent(1, 12, block, 4, 1);
    CHECK_EQ_INT(block[0], 3527);
    CHECK_EQ_INT(block[3], 8542);
}

void case_ping_close_and_reuse() {
    Loaded p;
    REQUIRE(p.inited);
    for (int round = 0; round < 2; ++round) {
        WsClient c;
        REQUIRE(c.connect(kPort));
        REQUIRE(c.handshake());
        int op = 0;
        std::string payload;
        // A ping's payload comes back in its pong, also for an unmasked ping.
        REQUIRE(c.send_frame(0x9, "hello", false));
        REQUIRE(c.recv_frame(&op, &payload));
        CHECK_EQ_INT(op, 0xA);
        CHECK_EQ_STR(payload, "hello");
        REQUIRE(c.send_frame(0x9, ""));
        REQUIRE(c.recv_frame(&op, &payload));
        CHECK_EQ_INT(op, 0xA);
        CHECK_EQ_STR(payload, "");
        // A close with status 1000 and a reason is answered with 1000 alone.
        REQUIRE(c.send_frame(0x8, std::string("\x03\xE8", 2) + "bye"));
        REQUIRE(c.recv_frame(&op, &payload));
        CHECK_EQ_INT(op, 0x8);
        CHECK_EQ_STR(payload, std::string("\x03\xE8", 2));
        CHECK(c.wait_closed());
    }
}

void case_start_stop_start() {
    for (int round = 0; round < 2; ++round) {
        Loaded p;
        REQUIRE(p.inited);
        WsClient c;
        REQUIRE(c.connect(kPort));
        REQUIRE(c.handshake());
        REQUIRE(c.sync());
        // The plug-in closes first: its side of the connection waits out
        // TIME_WAIT, which must not keep the next start from binding.
        p.shutdown();
        CHECK(c.wait_closed());
    }
}

void case_stop_with_idle_client() {
    Loaded p;
    REQUIRE(p.inited);
    WsClient idle_in_handshake, idle_connected;
    REQUIRE(idle_connected.connect(kPort));
    REQUIRE(idle_connected.handshake());
    REQUIRE(idle_in_handshake.connect(kPort)); // waits in the backlog
    long long t0 = now_ms();
    p.shutdown();
    long long took = now_ms() - t0;
    CHECK(took < 2500);
    // No close frame: the connection is simply closed.
    CHECK(idle_connected.wait_closed());
    std::printf("    stop with an idle client took %lld ms\n", took);
}

void case_clients_one_at_a_time() {
    Loaded p;
    REQUIRE(p.inited);
    WsClient a, b;
    REQUIRE(a.connect(kPort));
    REQUIRE(a.handshake());
    REQUIRE(b.connect(kPort, 400));
    // b's request waits until a's connection has ended.
    std::string req = std::string("GET / HTTP/1.1\r\nSec-WebSocket-Key: ") + kRfcKey + "\r\n\r\n";
    REQUIRE(b.send_raw(req));
    char ch;
    CHECK(plat_recv(b.sock, &ch, 1) < 0); // time-out: no answer yet
    REQUIRE(a.sync());
    a.close();
    plat_set_recv_timeout(b.sock, 5000);
    std::string response;
    while (response.size() < 129 && plat_recv(b.sock, &ch, 1) == 1) response += ch;
    CHECK_EQ_INT(response.size(), 129);
    REQUIRE(b.sync());
    b.close();
    // And one more after both.
    WsClient c;
    REQUIRE(c.connect(kPort));
    REQUIRE(c.handshake());
    REQUIRE(c.sync());
}

void case_bad_requests_are_dropped() {
    Loaded p;
    REQUIRE(p.inited);
    const char *const bad[] = {
        "GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        "GET / HTTP/1.1\r\nSec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const char *req : bad) {
        WsClient c;
        REQUIRE(c.connect(kPort));
        REQUIRE(c.send_raw(req));
        CHECK(c.wait_closed());
    }
    {
        // A key of 128 bytes.
        WsClient c;
        REQUIRE(c.connect(kPort));
        REQUIRE(c.send_raw("GET / HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(128, 'k') + "\r\n\r\n"));
        CHECK(c.wait_closed());
    }
    {
        // Headers that do not end within 4095 bytes.
        WsClient c;
        REQUIRE(c.connect(kPort));
        REQUIRE(c.send_raw(std::string("GET / HTTP/1.1\r\nSec-WebSocket-Key: ") + kRfcKey +
                           "\r\nX-Filler: " + std::string(4100, 'f') + "\r\n\r\n"));
        CHECK(c.wait_closed());
    }
    // Nothing of it was logged, and the next client is served.
    CHECK_CALLS(recorder::calls(), kInitLog, kLoaded);
    WsClient c;
    REQUIRE(c.connect(kPort));
    REQUIRE(c.handshake());
    REQUIRE(c.sync());
}

void case_status_events() {
    Loaded p;
    REQUIRE(p.inited);
    HostAnswers a;
    a.own_client_id = 42;
    a.handlers = {7, 3};
    recorder::reset();
    recorder::set_answers(a);
    for (int status = 1; status <= 3; ++status) p.m.onConnectStatusChangeEvent(3, status, 0);
    CHECK_CALLS(recorder::calls());

    p.m.onConnectStatusChangeEvent(3, 4, 0);
    CHECK_CALLS(recorder::calls(), "logMessage(\"QEM Voice: Verbunden mit Server\", 4, \"QEM Voice\", 0)",
                "getServerConnectionHandlerList", "freeMemory", "systemset3DSettings(7, 1, 1.5)",
                "getClientID(3)", "printMessageToCurrentTab(\"[QEM Voice] Verbunden (Client-ID: 42)\")");
    CHECK_EQ_INT(recorder::unfreed_lists(), 0);

    recorder::reset();
    recorder::set_answers(a);
    p.m.onConnectStatusChangeEvent(3, 0, 0);
    CHECK_CALLS(recorder::calls(), "logMessage(\"QEM Voice: Getrennt vom Server\", 4, \"QEM Voice\", 0)",
                "getClientID(7)", "requestClientSetWhisperList(7, 42, null, null, null)");

    // getClientID failing: the log line and the session, but no chat line.
    recorder::reset();
    a.get_client_id_result = 1;
    recorder::set_answers(a);
    p.m.onConnectStatusChangeEvent(3, 4, 0);
    CHECK_CALLS(recorder::calls(), "logMessage(\"QEM Voice: Verbunden mit Server\", 4, \"QEM Voice\", 0)",
                "getServerConnectionHandlerList", "freeMemory", "systemset3DSettings(7, 1, 1.5)",
                "getClientID(3)");
    recorder::reset();
    recorder::set_answers(a);
    p.m.onConnectStatusChangeEvent(3, 0, 0);
    CHECK_CALLS(recorder::calls(), "logMessage(\"QEM Voice: Getrennt vom Server\", 4, \"QEM Voice\", 0)",
                "getClientID(7)");
    // A second disconnect finds no session.
    recorder::reset();
    recorder::set_answers(a);
    p.m.onConnectStatusChangeEvent(3, 0, 0);
    CHECK_CALLS(recorder::calls(), "logMessage(\"QEM Voice: Getrennt vom Server\", 4, \"QEM Voice\", 0)");
}

const char *const kPosition =
    "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":100.0,\"y\":200.0,\"z\":30.0},"
    "\"direction\":{\"x\":0.0,\"y\":1.0,\"z\":0.0},\"isInVehicle\":false},\"voiceRange\":15.0,"
    "\"nearbyPlayers\":[{\"tsClientId\":5,\"x\":107.5,\"y\":200.0,\"z\":30.0,\"distance\":7.5,"
    "\"muffled\":false,\"isInVehicle\":false},{\"tsClientId\":6,\"x\":100.0,\"y\":212.0,\"z\":30.0,"
    "\"distance\":12.0,\"muffled\":true,\"isInVehicle\":false}]}";

void case_game_session_end_to_end() {
    Loaded p;
    REQUIRE(p.inited);
    HostAnswers a;
    a.own_client_id = 42;
    recorder::set_answers(a);
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient c;
    REQUIRE(c.connect(kPort));
    REQUIRE(c.handshake());

    recorder::reset();
    recorder::set_answers(a);
    REQUIRE(c.send_text("{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"radio\"}"));
    REQUIRE(c.send_text(kPosition));
    REQUIRE(c.send_text("{\"type\":\"whisperUpdate\",\"add\":[5,6,7],\"remove\":[]}"));
    REQUIRE(c.send_text("{\"type\":\"whisperUpdate\",\"remove\":[5]}"));
    REQUIRE(c.sync());
    CHECK_CALLS(recorder::calls(),
                "systemset3DListenerAttributes(1, (100, 30, 200), (0, 0, 1), (0, 1, 0))",
                "channelset3DAttributes(1, 5, (107.5, 30, 200))", "setClientVolumeModifier(1, 5, -10)",
                "channelset3DAttributes(1, 6, (100, 30, 212))", "setClientVolumeModifier(1, 6, -40)",
                "getClientID(1)", "requestClientSetWhisperList(1, 42, null, [5, 6, 7, 0], null)",
                "getClientID(1)", "requestClientSetWhisperList(1, 42, null, [7, 6, 0], null)");

    // Voice blocks through the playback hook: radio, muffled, untouched.
    struct Block {
        anyID client;
        short want[4];
    } blocks[] = {
        {12, {3527, 5926, 7520, 8542}},
        {6, {1641, 3013, 4159, 5118}},
        {5, {10000, 10000, 10000, 10000}},
    };
    for (const Block &b : blocks) {
        short s[4] = {10000, 10000, 10000, 10000};
        p.m.onEditPlaybackVoiceDataEvent(1, b.client, s, 4, 1);
        for (int i = 0; i < 4; ++i) CHECK_EQ_INT(s[i], b.want[i]);
    }

    recorder::reset();
    recorder::set_answers(a);
    p.m.onConnectStatusChangeEvent(1, 0, 0);
    CHECK_CALLS(recorder::calls(), "logMessage(\"QEM Voice: Getrennt vom Server\", 4, \"QEM Voice\", 0)",
                "getClientID(1)", "requestClientSetWhisperList(1, 42, null, null, null)",
                "setClientVolumeModifier(1, 7, 0)", "setClientVolumeModifier(1, 6, 0)");
    // Without a session, positions are dropped; filters still apply.
    recorder::reset();
    REQUIRE(c.send_text(kPosition));
    REQUIRE(c.send_text("{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"none\"}"));
    REQUIRE(c.sync());
    CHECK_CALLS(recorder::calls());
    short s[2] = {1234, -1234};
    p.m.onEditPlaybackVoiceDataEvent(1, 12, s, 1, 2);
    CHECK(s[0] == 1234 && s[1] == -1234);
}

// Connection events and voice blocks on threads of their own while the
// server thread handles a stream of messages (the ThreadSanitizer build runs
// this too).
std::atomic<int> g_stress_stop{0};
PluginModule *g_stress_module = nullptr;

PLAT_THREAD_FUNC(stress_events) {
    (void)arg;
    for (int i = 0; i < 400 && !g_stress_stop.load(); ++i) {
        g_stress_module->onConnectStatusChangeEvent(1, (i & 1) ? 0 : 4, 0);
        plat_sleep_ms(1);
    }
    PLAT_THREAD_RETURN(0);
}

PLAT_THREAD_FUNC(stress_playback) {
    (void)arg;
    short block[960 * 2];
    for (int i = 0; i < 2000 && !g_stress_stop.load(); ++i) {
        for (int k = 0; k < 960 * 2; ++k) block[k] = (short)((k * 7919 + i) % 20000 - 10000);
        g_stress_module->onEditPlaybackVoiceDataEvent(1, (anyID)(5 + (i % 3)), block, 960, 1 + (i & 1));
    }
    PLAT_THREAD_RETURN(0);
}

void case_threads_meet_in_the_session_and_the_filters() {
    Loaded p;
    REQUIRE(p.inited);
    WsClient c;
    REQUIRE(c.connect(kPort));
    REQUIRE(c.handshake());
    g_stress_module = &p.m;
    g_stress_stop = 0;
    plat_thread events, playback;
    REQUIRE(plat_thread_start(stress_events, nullptr, &events) == 0);
    REQUIRE(plat_thread_start(stress_playback, nullptr, &playback) == 0);
    const char *filters[] = {"radio", "muffled", "none"};
    for (int i = 0; i < 300; ++i) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "{\"type\":\"whisperUpdate\",\"add\":[%d,%d],\"remove\":[%d]}",
                      i % 70 + 1, i % 13 + 1, i % 5 + 1);
        REQUIRE(c.send_text(kPosition));
        REQUIRE(c.send_text(msg));
        std::snprintf(msg, sizeof msg, "{\"type\":\"audioFilter\",\"clientId\":%d,\"filter\":\"%s\"}",
                      5 + i % 3, filters[i % 3]);
        REQUIRE(c.send_text(msg));
        if (i % 50 == 49) REQUIRE(c.sync());
    }
    REQUIRE(c.sync());
    g_stress_stop = 1;
    int events_running = plat_thread_wait(events, 20000);
    int playback_running = plat_thread_wait(playback, 20000);
    CHECK(events_running == 0 && playback_running == 0);
    plat_thread_close(events, events_running);
    plat_thread_close(playback, playback_running);
    // Every whisper list the host got was 0-terminated, at most 64 IDs, no
    // ID twice.
    for (const HostCall &w : recorder::calls_of(58)) {
        CHECK(w.list.size() <= 64);
        for (size_t i = 0; i < w.list.size(); ++i)
            for (size_t j = i + 1; j < w.list.size(); ++j) CHECK(w.list[i] != w.list[j]);
    }
}

// Must run last in its process: the plug-in is unloaded while its server
// thread is still inside a host call.
void case_stop_during_callback() {
    Loaded *p = new Loaded;
    REQUIRE(p->inited);
    p->m.onConnectStatusChangeEvent(1, 4, 0);
    HostAnswers a;
    a.block_index = 42; // the listener call takes 4.5 s
    a.block_ms = 4500;
    recorder::set_answers(a);
    WsClient c;
    REQUIRE(c.connect(kPort));
    REQUIRE(c.handshake());
    REQUIRE(c.send_text(kPosition));
    long long deadline = now_ms() + 5000;
    while (recorder::calls_of(42).empty() && now_ms() < deadline) plat_sleep_ms(5);
    REQUIRE(!recorder::calls_of(42).empty());
    long long t0 = now_ms();
    p->shutdown();
    long long took = now_ms() - t0;
    CHECK(took >= 2900 && took < 4400);
    std::printf("    stop during a 4.5 s callback returned after %lld ms\n", took);
    // The voice client unloads the library; the late thread still has to
    // come back from the host call and end.
    delete p;
    plat_sleep_ms(2500);
    // The late message made no call for its ended session after the one it
    // was in, and nothing crashed.
    CHECK(recorder::calls_of(45).empty());
}

const check::Case kCases[] = {
    {"identity", case_identity},
    {"init_and_shutdown_texts", case_init_and_shutdown_texts},
    {"init_without_log_entry", case_init_without_log_entry},
    {"port_in_use", case_port_in_use},
    {"handshake_answer", case_handshake_answer},
    {"request_in_pieces_and_frame_in_same_packet", case_request_in_pieces_and_frame_in_same_packet},
    {"ping_close_and_reuse", case_ping_close_and_reuse},
    {"start_stop_start", case_start_stop_start},
    {"stop_with_idle_client", case_stop_with_idle_client},
    {"clients_one_at_a_time", case_clients_one_at_a_time},
    {"bad_requests_are_dropped", case_bad_requests_are_dropped},
    {"status_events", case_status_events},
    {"game_session_end_to_end", case_game_session_end_to_end},
    {"threads_meet_in_the_session_and_the_filters", case_threads_meet_in_the_session_and_the_filters},
    {"stop_during_callback", case_stop_during_callback},
};

// serve: print every host call as it is made; the test's client decides the
// rest. The plug-in is connected to handler 1 as client 42.
void print_call(const HostCall &c) {
    std::printf("CALL %s\n", c.describe().c_str());
    std::fflush(stdout);
}

int run_serve() {
    recorder::reset();
    recorder::set_listener(print_call);
    HostAnswers a;
    a.own_client_id = 42;
    recorder::set_answers(a);
    HostedPlugin p;
    std::string error;
    if (!hosted_open(&p, harness::module_path, recorder::table(), "qem-serve", &error)) {
        std::fprintf(stderr, "qem_testhost: %s\n", error.c_str());
        return 2;
    }
    if (!hosted_init(&p)) {
        std::fprintf(stderr, "qem_testhost: init failed\n");
        hosted_close(&p);
        return 1;
    }
    PluginModule &m = p.m;
    m.onConnectStatusChangeEvent(1, 4, 0);
    // Whether this platform takes the bound on unacknowledged data that the
    // server sets on its connections (Wine 8 has no TCP_MAXRT).
    plat_socket probe = plat_tcp_socket();
    std::printf("UNACKED_TIMEOUT %s\n", plat_set_unacked_timeout(probe, 8000) == 0 ? "taken" : "refused");
    plat_close(probe);
    std::printf("READY\n");
    std::fflush(stdout);
    // Lines on stdin: "talk CLIENT S1 S2 ..." pushes a mono block through the
    // playback hook and prints the result; "event CLIENT STATUS" raises a
    // talk status change of CLIENT on handler 1 and prints EVENT; end of
    // input ends the run.
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        int client = 0, status = 0;
        if (std::sscanf(line, "event %d %d", &client, &status) == 2) {
            m.onTalkStatusChangeEvent(1, status, 0, (anyID)client);
            std::printf("EVENT %d %d\n", client, status);
            std::fflush(stdout);
        }
        if (std::strncmp(line, "talk ", 5) == 0) {
            std::vector<short> samples;
            char *at = line + 5;
            long speaker = std::strtol(at, &at, 10);
            for (;;) {
                char *end;
                long v = std::strtol(at, &end, 10);
                if (end == at) break;
                samples.push_back((short)v);
                at = end;
            }
            m.onEditPlaybackVoiceDataEvent(1, (anyID)speaker, samples.data(), (int)samples.size(), 1);
            std::printf("TALK %ld", speaker);
            for (short s : samples) std::printf(" %d", s);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    m.onConnectStatusChangeEvent(1, 0, 0);
    hosted_close(&p);
    std::printf("DONE\n");
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: qem_testhost check|serve|demo|channel|gate MODULE [FILTER]\n");
    return 2;
}

} // namespace


int main(int argc, char **argv) {
    if (argc < 3) return usage();
    std::string mode = argv[1];
    harness::module_path = argv[2];
    if (mode == "check")
        return check::run_all(kCases, sizeof kCases / sizeof kCases[0], argc > 3 ? argv[3] : nullptr);
    if (mode == "serve") return run_serve();
    if (mode == "demo") return run_demo(harness::module_path);
    if (mode == "channel") return run_channel(argc > 3 ? argv[3] : nullptr);
    if (mode == "gate") return run_gate(argc > 3 ? argv[3] : nullptr);
    return usage();
}
