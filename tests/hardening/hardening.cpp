// Attacks on the loaded plug-in through its real socket: bad requests,
// broken and oversized frames and hostile messages, each followed by a
// client that must be served normally, with nothing logged; the listening
// address; and a stop while a message is stuck in a host call for longer
// than the stop waits, followed by a reload.
//
//   qem_hardening MODULE [FILTER]
#include "harness.h"
#include "support/listen_table.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using harness::kPort;
using harness::Loaded;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += (char)v;
    return s;
}

std::string request(const std::string &key_line) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:17814\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key_line +
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Bytes from a fixed generator, with no blank line (CR LF CR LF) among them.
std::string garbage(size_t n, unsigned seed) {
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        char c = (char)(seed >> 16);
        if (c == '\n' && s.size() >= 3 && s.compare(s.size() - 3, 3, "\r\n\r") == 0) continue;
        s += c;
    }
    return s;
}

std::string position(const std::string &players, const std::string &more = "\"voiceRange\":15") {
    return "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":1,\"y\":2,\"z\":3}}," + more +
           ",\"nearbyPlayers\":[" + players + "]}";
}

bool in_volume_range(float v) { return v >= -40.0f && v <= 0.0f; }

// What every row must leave: nothing logged or shown, volumes in range,
// whisper lists of at most 64 distinct IDs.
void check_calls_sound(const std::vector<HostCall> &calls) {
    for (const HostCall &c : calls) {
        CHECK(c.index != 6 && c.index != 185);
        if (c.index == 39) CHECK(in_volume_range(c.value[0]));
        if (c.index == 58) {
            CHECK(c.list.size() <= 64);
            for (size_t i = 0; i < c.list.size(); ++i)
                for (size_t j = i + 1; j < c.list.size(); ++j) CHECK(c.list[i] != c.list[j]);
        }
    }
}

// The next game client: handshake, one position update for `marker`, and a
// ping whose pong shows it was handled.
void check_next_client_served(anyID marker) {
    recorder::reset();
    WsClient c;
    REQUIRE(harness::connect_client(c, 20000));
    REQUIRE(c.handshake());
    REQUIRE(c.send_text(position("{\"tsClientId\":" + std::to_string(marker) + ",\"distance\":7.5}")));
    REQUIRE(c.sync());
    std::vector<HostCall> calls = recorder::calls();
    CHECK_EQ_INT(calls.size(), 3);
    if (calls.size() == 3) {
        CHECK_EQ_STR(calls[1].describe(), "channelset3DAttributes(1, " + std::to_string(marker) + ", (0, 0, 0))");
        CHECK_EQ_STR(calls[2].describe(), "setClientVolumeModifier(1, " + std::to_string(marker) + ", -10)");
    }
}

enum End {
    SERVER_CLOSES, // the server ends the connection by itself
    STAYS_OPEN,    // the connection reads frames on: a ping is answered
    CLIENT_LEAVES, // the server waits for more; the client goes away
    ANY_END,       // whatever the server makes of it; the client goes away
};

struct Row {
    const char *name;
    bool handshake;            // send a standard upgrade request first
    std::vector<std::string> sends;
    End end;
    void (*check)(const std::vector<HostCall> &calls); // the row's own check, or null
};

void expect_no_calls(const std::vector<HostCall> &calls) {
    CHECK_EQ_STR(harness::describe(calls), "");
}

void expect_thousand_players(const std::vector<HostCall> &calls) {
    REQUIRE(calls.size() == 1 + 2 * 1000);
    CHECK_EQ_INT(calls[0].index, 42);
    for (int i = 0; i < 1000; ++i) {
        const HostCall &place = calls[static_cast<size_t>(1 + 2 * i)], &volume = calls[static_cast<size_t>(2 + 2 * i)];
        CHECK(place.index == 45 && place.client == (anyID)(i + 1));
        CHECK(volume.index == 39 && volume.client == (anyID)(i + 1));
    }
}

void expect_first_64_whispered(const std::vector<HostCall> &calls) {
    REQUIRE(calls.size() == 2);
    CHECK_EQ_INT(calls[0].index, 73);
    REQUIRE(calls[1].index == 58);
    CHECK_EQ_INT(calls[1].list.size(), 64);
    for (size_t i = 0; i < calls[1].list.size(); ++i) CHECK_EQ_INT(calls[1].list[i], i + 1);
}

void expect_non_finite_volumes(const std::vector<HostCall> &calls) {
    // The words inf, Infinity and nan read as infinity and NaN on both
    // builds, as 1e999 reads as infinity. At range 15 a NaN distance gives
    // 0 dB, an infinite one -40 dB, minus infinity 0 dB; a NaN range gives
    // 0 dB whatever the distance, -15 dB muffled (also at distance 3); an
    // infinite range puts a finite distance at 0 dB, and an infinite
    // distance over it, a NaN volume, goes to the host as the lowest volume.
    const float want[] = {0.0f, -40.0f, 0.0f, -40.0f, 0.0f, 0.0f, 0.0f, -15.0f, -15.0f, 0.0f, -40.0f, -15.0f};
    std::vector<float> got;
    for (const HostCall &c : calls)
        if (c.index == QEM_TS3_INDEX(setClientVolumeModifier)) got.push_back(c.value[0]);
    REQUIRE(got.size() == sizeof want / sizeof want[0]);
    for (size_t i = 0; i < got.size(); ++i) {
        CHECK(got[i] == want[i]);
        if (got[i] != want[i]) std::printf("      volume %zu: %g, want %g\n", i, got[i], want[i]);
    }
    // The first player's position (x nan, y inf, z -inf) as the host's
    // (x, z, y).
    const HostCall *first = nullptr;
    for (const HostCall &c : calls)
        if (c.index == QEM_TS3_INDEX(channelset3DAttributes) && first == nullptr) first = &c;
    REQUIRE(first != nullptr);
    CHECK(first->client == 1);
    CHECK(std::isnan(first->vec[0].x));
    CHECK(std::isinf(first->vec[0].y) && first->vec[0].y < 0);
    CHECK(std::isinf(first->vec[0].z) && first->vec[0].z > 0);
}

void expect_12_unfiltered(const std::vector<HostCall> &calls);
void expect_radio_on_13(const std::vector<HostCall> &calls);
PluginModule *g_module = nullptr;

void case_bad_inputs() {
    Loaded p;
    REQUIRE(p.inited);
    g_module = &p.m;
    p.m.onConnectStatusChangeEvent(1, 4, 0);

    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string digits400 = std::string(399, '7') + "1";
    std::string thousand, tenThousand;
    for (int i = 1; i <= 1000; ++i) thousand += (i > 1 ? "," : "") + ("{\"tsClientId\":" + std::to_string(i) + ",\"distance\":7.5}");
    for (int i = 1; i <= 10000; ++i) tenThousand += (i > 1 ? "," : "") + std::to_string(i);
    const std::string fragment = ws_frame(0x1, "{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"radio\"}", true, 0);

    const Row rows[] = {
        {"request without the key", false, {request("")}, SERVER_CLOSES, expect_no_calls},
        {"key of 128 bytes", false, {request("Sec-WebSocket-Key: " + std::string(128, 'k') + "\r\n")}, SERVER_CLOSES,
         expect_no_calls},
        {"headers longer than 4095 bytes", false, {request(key + "X-Fill: " + std::string(5000, 'f') + "\r\n")},
         SERVER_CLOSES, expect_no_calls},
        {"binary garbage for a request", false, {garbage(6000, 1)}, SERVER_CLOSES, expect_no_calls},
        {"request line only, then nothing", false, {"GET / HTTP/1.1\r\n"}, CLIENT_LEAVES, expect_no_calls},
        {"binary garbage for frames", true, {garbage(6000, 2)}, ANY_END, nullptr},
        {"64-bit length of 2^63", true, {bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})}, SERVER_CLOSES,
         expect_no_calls},
        {"64-bit length of 2^64 - 1", true, {bytes({0x81, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         SERVER_CLOSES, expect_no_calls},
        {"16-bit length with a short payload", true, {bytes({0x81, 0xFE, 0x10, 0x00, 1, 2, 3, 4}) + "0123456789"},
         CLIENT_LEAVES, expect_no_calls},
        {"connection closed in the middle of a payload", true, {ws_frame(0x1, std::string(100, 'p'), true).substr(0, 60)},
         CLIENT_LEAVES, expect_no_calls},
        {"close frame in the middle of a fragmented message", true, {fragment + ws_frame(0x8, "", true)},
         SERVER_CLOSES, expect_12_unfiltered},
        {"fragmented message with a ping between", true,
         {ws_frame(0x1, "{\"type\":\"audioFilter\",\"clientId\":1", true, 0) + ws_frame(0x9, "", true) +
          ws_frame(0x0, "3,\"filter\":\"radio\"}", true)},
         STAYS_OPEN, expect_radio_on_13},
        {"text frame of 65535 bytes of {", true, {ws_frame(0x1, std::string(65535, '{'), true)}, STAYS_OPEN,
         expect_no_calls},
        {"position update of 65535 bytes of { after the list", true,
         {ws_frame(0x1, ("{\"type\":\"positionUpdate\",\"player\":{\"position\":{}},\"nearbyPlayers\":[" +
                         std::string(65535, '{')).substr(0, 65535), true)},
         STAYS_OPEN, nullptr},
        {"position update with 1000 players", true, {ws_frame(0x1, position(thousand), true)}, STAYS_OPEN,
         expect_thousand_players},
        {"whisper list of 10000 IDs", true,
         {ws_frame(0x1, "{\"type\":\"whisperUpdate\",\"add\":[" + tenThousand + "]}", true)}, STAYS_OPEN,
         expect_first_64_whispered},
        {"numbers with 400 digits", true,
         {ws_frame(0x1, position("{\"tsClientId\":" + digits400 + ",\"x\":" + digits400 + ",\"distance\":" + digits400 +
                                     "},{\"tsClientId\":-" + digits400 + ",\"distance\":0." + digits400 + "}",
                                 "\"voiceRange\":" + digits400), true),
          ws_frame(0x1, "{\"type\":\"whisperUpdate\",\"add\":[" + digits400 + "],\"remove\":[" + digits400 + "]}", true),
          ws_frame(0x1, "{\"type\":\"audioFilter\",\"clientId\":" + digits400 + ",\"filter\":\"radio\"}", true)},
         STAYS_OPEN, nullptr},
        {"NaN and infinity values", true,
         {ws_frame(0x1, position("{\"tsClientId\":1,\"x\":nan,\"y\":inf,\"z\":-inf,\"distance\":nan},"
                                 "{\"tsClientId\":2,\"distance\":inf},{\"tsClientId\":3,\"distance\":-inf},"
                                 "{\"tsClientId\":4,\"distance\":1e999}"), true),
          ws_frame(0x1, position("{\"tsClientId\":5,\"distance\":NAN},{\"tsClientId\":6,\"distance\":Infinity},"
                                 "{\"tsClientId\":7,\"distance\":-nan},{\"tsClientId\":8,\"distance\":7.5,\"muffled\":true},"
                                 "{\"tsClientId\":12,\"distance\":3,\"muffled\":true}",
                                 "\"voiceRange\":nan"), true),
          ws_frame(0x1, position("{\"tsClientId\":9,\"distance\":7.5},{\"tsClientId\":10,\"distance\":inf},"
                                 "{\"tsClientId\":11,\"distance\":7.5,\"muffled\":true}",
                                 "\"voiceRange\":inf"), true)},
         STAYS_OPEN, expect_non_finite_volumes},
    };

    anyID marker = 1000;
    for (const Row &r : rows) {
        std::printf("    %s\n", r.name);
        std::fflush(stdout);
        recorder::reset();
        {
            WsClient c;
            REQUIRE(harness::connect_client(c, 20000));
            if (r.handshake) REQUIRE(c.handshake());
            for (const std::string &s : r.sends) (void)c.send_raw(s); // a reset may cut it short
            if (r.end == SERVER_CLOSES) CHECK(harness::closed_by_server(c));
            if (r.end == STAYS_OPEN) CHECK(c.sync());
            if (r.end == CLIENT_LEAVES) {
                // The server still waits for the rest (the ping's bytes go into
                // what it waits for); the client gives up.
                plat_set_recv_timeout(c.sock, 300);
                char ch;
                CHECK(plat_recv(c.sock, &ch, 1) < 0);
            }
        }
        std::vector<HostCall> calls = recorder::calls();
        check_calls_sound(calls);
        if (r.check) r.check(calls);
        check_next_client_served(++marker);
    }
    g_module = nullptr;
}

// Filters client `id`'s voice as the playback hook does: the first sample.
short filtered_sample(anyID id) {
    short block[4] = {10000, 10000, 10000, 10000};
    g_module->onEditPlaybackVoiceDataEvent(1, id, block, 4, 1);
    return block[0];
}

void expect_12_unfiltered(const std::vector<HostCall> &calls) {
    expect_no_calls(calls);
    // The unfinished message was never handled: client 12 stays unfiltered.
    CHECK_EQ_INT(filtered_sample(12), 10000);
}

void expect_radio_on_13(const std::vector<HostCall> &calls) {
    expect_no_calls(calls);
    // The message was handled whole: client 13 (its ID split over both
    // fragments) is on the radio.
    CHECK_EQ_INT(filtered_sample(13), 3527);
}

// The server listens on 127.0.0.1 only: as the system reports its sockets,
// and as a client on another loopback address finds it.
void case_listens_on_loopback_only() {
    Loaded p;
    REQUIRE(p.inited);
    ListenCount n = listening_on(kPort);
    CHECK(n.read);
    CHECK_EQ_INT(n.on_loopback, 1);
    CHECK_EQ_INT(n.elsewhere, 0);
    CHECK(harness::connect_ipv4("127.0.0.1", kPort));
    CHECK(!harness::connect_ipv4("127.0.0.2", kPort));
}

const char *const kTwoPlayers =
    "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":1,\"y\":2,\"z\":3}},\"voiceRange\":15,"
    "\"nearbyPlayers\":[{\"tsClientId\":5,\"distance\":7.5},{\"tsClientId\":6,\"distance\":15}]}";

// A message is stuck in a host call for longer than the stop waits, with a
// second client waiting in the backlog. The stop returns after its wait, the
// voice client loads the plug-in again at once and a new game client
// connects while the late thread is still inside the old call. When the call
// returns, the late thread makes no further call of its message, only its
// session's owed end, and ends without touching the new connection. Then the library is unloaded and loaded again.
void case_stop_during_a_long_callback_then_reload() {
    std::unique_ptr<Loaded> p(new Loaded);
    REQUIRE(p->inited);
    p->m.onConnectStatusChangeEvent(1, 4, 0);
    HostAnswers slow;
    slow.block_index = 42; // the listener call takes 4.5 s
    slow.block_ms = 4500;
    recorder::set_answers(slow);
    WsClient c, waiting;
    REQUIRE(c.connect(kPort));
    REQUIRE(c.handshake());
    REQUIRE(c.send_text(kTwoPlayers));
    REQUIRE(waiting.connect(kPort, 20000));
    REQUIRE(waiting.send_raw(request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
    long long deadline = harness::now_ms() + 10000;
    while (recorder::calls_of(42).empty() && harness::now_ms() < deadline) plat_sleep_ms(5);
    REQUIRE(!recorder::calls_of(42).empty());
    recorder::set_answers(HostAnswers()); // later calls answer at once

    long long t0 = harness::now_ms();
    p->shutdown();
    std::printf("    stop returned after %lld ms\n", harness::now_ms() - t0);
    CHECK(harness::closed_by_server(c));
    CHECK(harness::closed_by_server(waiting));
    c.close();
    waiting.close();

    REQUIRE(p->init());
    p->m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient next;
    REQUIRE(next.connect(kPort, 20000));
    REQUIRE(next.handshake());
    // The late message ends with the owed end of its session, the clear of
    // its whisper list, and makes no call for that session after the one it
    // was in.
    deadline = harness::now_ms() + 10000;
    while (recorder::calls_of(58).empty() && harness::now_ms() < deadline) plat_sleep_ms(5);
    CHECK_EQ_INT(recorder::calls_of(58).size(), 1);
    CHECK_EQ_INT(recorder::calls_of(45).size(), 0);
    plat_sleep_ms(300); // and its thread has ended
    CHECK(next.sync());
    recorder::reset();
    CHECK(next.send_text("{\"type\":\"whisperUpdate\",\"add\":[77]}"));
    CHECK(next.sync());
    CHECK_EQ_STR(harness::describe(recorder::calls()),
                 "\n        getClientID(1)\n        requestClientSetWhisperList(1, 1, null, [77, 0], null)");
    next.close();
    p.reset(); // shut down and unloaded

    Loaded again;
    REQUIRE(again.inited);
    again.m.onConnectStatusChangeEvent(1, 4, 0);
    check_next_client_served(4242);
}

// The last call of `index` for `client` among `calls`, or null.
const HostCall *last_call(const std::vector<HostCall> &calls, int index, anyID client) {
    const HostCall *last = nullptr;
    for (const HostCall &c : calls)
        if (c.index == index && (index == 58 || c.client == client)) last = &c;
    return last;
}

std::string last_volume(anyID client) {
    std::vector<HostCall> calls = recorder::calls();
    const HostCall *c = last_call(calls, 39, client);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", c ? (double)c->value[0] : 99.0);
    return c ? text : "unset";
}

std::string last_list() {
    std::vector<HostCall> calls = recorder::calls();
    const HostCall *c = last_call(calls, 58, 0);
    return c ? c->describe() : "none";
}

int calls_for(int index, anyID client) {
    int n = 0;
    for (const HostCall &c : recorder::calls_of(index)) n += c.client == client;
    return n;
}

// Whether the playback hook leaves a tone of `client` as it is (no filter).
bool heard_unfiltered(PluginModule &m, anyID client) {
    std::vector<short> in(960), out;
    for (size_t i = 0; i < in.size(); ++i) in[i] = (short)(8000.0 * std::sin(0.3 * (double)i));
    out = in;
    m.onEditPlaybackVoiceDataEvent(1, client, out.data(), (int)out.size(), 1);
    return out == in;
}

// A page that said hello is in a position update whose first volume call
// hangs in the host for 7 s, over the stop's wait, the unload and the reload.
// The next run's page says hello, whispers to 7, raises it to -1.6 dB and
// gives it the radio. When the old call returns, the old thread must leave
// the next run alone: its list [7] stays at the host, 7 keeps -1.6 dB, and
// the client whispered in the old session (5) ends at the floor, not at the
// old call's -1.6 dB. When the next page ends, its list is cleared, 7 goes
// to the floor and its filter comes off.
void case_host_call_hung_across_unload_and_reload() {
    const std::string hello = "{\"type\":\"hello\",\"protocol\":1}";
    std::unique_ptr<Loaded> p(new Loaded);
    REQUIRE(p->inited);
    p->m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient a;
    REQUIRE(harness::connect_client(a, 20000));
    REQUIRE(a.handshake());
    REQUIRE(a.send_text(hello));
    REQUIRE(a.send_text("{\"type\":\"whisperUpdate\",\"add\":[5]}"));
    REQUIRE(a.sync());
    HostAnswers slow;
    slow.block_index = 39; // setClientVolumeModifier
    slow.block_ms = 7000;
    recorder::set_answers(slow);
    REQUIRE(a.send_text(position("{\"tsClientId\":5,\"distance\":3},{\"tsClientId\":8,\"distance\":3}")));
    long long deadline = harness::now_ms() + 10000;
    while (recorder::calls_of(39).empty() && harness::now_ms() < deadline) plat_sleep_ms(5);
    REQUIRE(!recorder::calls_of(39).empty());
    const long long blocked_at = harness::now_ms();
    recorder::set_answers(HostAnswers());

    p.reset(); // shut down (the stop gives up after its wait) and unloaded
    a.close();
    Loaded q; // the recorder starts afresh
    REQUIRE(q.inited);
    q.m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient b;
    REQUIRE(harness::connect_client(b, 20000));
    REQUIRE(b.handshake());
    REQUIRE(b.send_text(hello));
    REQUIRE(b.send_text("{\"type\":\"whisperUpdate\",\"add\":[7]}"));
    REQUIRE(b.send_text(position("{\"tsClientId\":7,\"distance\":3}")));
    REQUIRE(b.send_text("{\"type\":\"audioFilter\",\"clientId\":7,\"filter\":\"radio\"}"));
    REQUIRE(b.sync());
    CHECK(harness::now_ms() < blocked_at + 7000); // all of it while the old call hangs

    // The old thread's last calls: client 5 back to the floor, as the old
    // page's end at the unload owes it.
    deadline = blocked_at + 7000 + 10000;
    while (!(calls_for(39, 5) > 0 && last_volume(5) == "-40.00") && harness::now_ms() < deadline) plat_sleep_ms(5);
    plat_sleep_ms(200); // nothing follows
    REQUIRE(b.sync());
    CHECK_EQ_STR(last_list(), "requestClientSetWhisperList(1, 1, null, [7, 0], null)");
    CHECK_EQ_STR(last_volume(7), "-1.60");
    CHECK_EQ_STR(last_volume(5), "-40.00");
    CHECK_EQ_INT(calls_for(39, 8) + calls_for(45, 8), 0); // the old update went no further
    CHECK(!heard_unfiltered(q.m, 7));

    // The next page ends: nothing it set outlives it.
    b.close();
    deadline = harness::now_ms() + 10000;
    while (last_volume(7) != "-40.00" && harness::now_ms() < deadline) plat_sleep_ms(5);
    CHECK_EQ_STR(last_list(), "requestClientSetWhisperList(1, 1, null, null, null)");
    CHECK_EQ_STR(last_volume(7), "-40.00");
    CHECK(heard_unfiltered(q.m, 7));
}

const check::Case kCases[] = {
    {"bad_inputs", case_bad_inputs},
    {"listens_on_loopback_only", case_listens_on_loopback_only},
    {"stop_during_a_long_callback_then_reload", case_stop_during_a_long_callback_then_reload},
    {"host_call_hung_across_unload_and_reload", case_host_call_hung_across_unload_and_reload},
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qem_hardening MODULE [FILTER]\n");
        return 2;
    }
    harness::module_path = argv[1];
    harness::start_watchdog(540);
    return check::run_all(kCases, sizeof kCases / sizeof kCases[0], argc > 2 ? argv[2] : nullptr);
}
