// Soak runs against the loaded plug-in over its real socket, each bounded by
// a count and checked call by call:
//   messages     position and whisper updates over one connection, every
//                message's host calls accounted for in order, with a second
//                client waiting in the backlog the whole time
//   connections  connect, handshake and disconnect cycles, with clients that
//                vanish mid-request, mid-header and mid-payload
//   lifecycles   init and shutdown with a client connected, the library
//                unloaded and loaded again every 20 cycles
// Each reports its rate and memory; outside sanitizer builds the resident
// memory at the end may not exceed that after the first 10 % by more than a
// small allowance.
//
//   qem_soak MODULE [--messages N] [--connections N] [--lifecycles N] [FILTER]
//
// The defaults (1000000, 10000, 200) are the full runs; CI gives sanitizer
// and Wine builds smaller counts. Long runs: raise the counts, e.g.
//   qem_soak build/native/bin/qem_voice.so --messages 50000000 messages
#include "hardening/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using harness::kPort;
using harness::Loaded;

namespace {

long long g_messages = 1000000;
long long g_connections = 10000;
long long g_lifecycles = 200;

// Resident memory may grow by this much after the first 10 % of a run
// (allocator and page-cache noise), but not with the number of messages.
const long long kMemoryAllowanceKb = 4096;

// The client ID whispered to by the n-th whisper update, and the one placed
// by the n-th position update.
anyID whisper_id(long long n) { return (anyID)(n % 60000 + 1); }
anyID player_id(long long n) { return (anyID)(n % 500 + 1); }

std::string position_message(long long n) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":%lld,\"y\":2,\"z\":3}},"
                  "\"voiceRange\":15,\"nearbyPlayers\":[{\"tsClientId\":%u,\"x\":%lld.5,\"y\":0,\"z\":0,"
                  "\"distance\":7.5}]}",
                  n, (unsigned)player_id(n), n);
    return buf;
}

// Adds the n-th ID and removes the one before: the host's list is then that
// ID alone.
std::string whisper_message(long long n) {
    char buf[128];
    if (n == 0)
        std::snprintf(buf, sizeof buf, "{\"type\":\"whisperUpdate\",\"add\":[%u]}", (unsigned)whisper_id(n));
    else
        std::snprintf(buf, sizeof buf, "{\"type\":\"whisperUpdate\",\"add\":[%u],\"remove\":[%u]}",
                      (unsigned)whisper_id(n), (unsigned)whisper_id(n - 1));
    return buf;
}

// The host calls that the messages must cause, in the order sent. Fed by
// the recording table's listener on the server thread.
struct Account {
    plat_mutex lock;
    bool whisper_only = false; // every message is a whisper update
    long long message = 0;     // messages fully accounted for
    int step = 0;              // calls of the current message seen
    long long errors = 0;
    std::string first_error;
};
Account g_account;

void account_reset(bool whisper_only) {
    plat_mutex_lock(&g_account.lock);
    g_account.whisper_only = whisper_only;
    g_account.message = 0;
    g_account.step = 0;
    g_account.errors = 0;
    g_account.first_error.clear();
    plat_mutex_unlock(&g_account.lock);
}

void account_call(const HostCall &c) {
    plat_mutex_lock(&g_account.lock);
    Account &a = g_account;
    const long long k = a.message;
    bool whisper = a.whisper_only || (k & 1);
    long long n = a.whisper_only ? k : k / 2; // the message's number among its kind
    bool ok;
    bool done = false;
    if (whisper) {
        if (a.step == 0) {
            ok = c.index == 73;
        } else {
            ok = c.index == 58 && !c.list_null && c.list.size() == 1 && c.list[0] == whisper_id(n);
            done = true;
        }
    } else {
        if (a.step == 0) {
            ok = c.index == 42 && c.vec[0].x == (float)n;
        } else if (a.step == 1) {
            ok = c.index == 45 && c.client == player_id(n) && c.vec[0].x == (float)n + 0.5f;
        } else {
            ok = c.index == 39 && c.client == player_id(n) && c.value[0] == -10.0f;
            done = true;
        }
    }
    if (!ok) {
        if (a.errors++ == 0)
            a.first_error = "message " + std::to_string(k) + ", call " + std::to_string(a.step) + ": " + c.describe();
    }
    if (done) {
        a.step = 0;
        ++a.message;
    } else {
        ++a.step;
    }
    plat_mutex_unlock(&g_account.lock);
}

void check_account(long long messages) {
    plat_mutex_lock(&g_account.lock);
    long long got = g_account.message, errors = g_account.errors;
    std::string first = g_account.first_error;
    plat_mutex_unlock(&g_account.lock);
    CHECK_EQ_INT(got, messages);
    CHECK_EQ_INT(errors, 0);
    if (errors) std::printf("      first: %s\n", first.c_str());
}

void report_memory(const char *what, long long rss_early, long long count, double seconds) {
    harness::Memory end = harness::memory();
    std::printf("    SOAK %s: %lld in %.1f s (%.0f/s); VmRSS after 10 %% %lld KiB, at the end %lld KiB; "
                "VmHWM %lld KiB\n",
                what, count, seconds, seconds > 0 ? static_cast<double>(count) / seconds : 0.0, rss_early, end.rss_kb, end.peak_kb);
    std::fflush(stdout);
    if (!harness::sanitized_build() && rss_early > 0) CHECK(end.rss_kb - rss_early <= kMemoryAllowanceKb);
}

// Reads the server's answer to a request that was sent earlier.
bool read_answer(WsClient &c) {
    std::string got;
    char ch;
    while (got.size() < 600 && (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (plat_recv(c.sock, &ch, 1) != 1) return false;
        got += ch;
    }
    return got.compare(0, 12, "HTTP/1.1 101") == 0;
}

const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:17814\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

void case_messages() {
    Loaded p;
    REQUIRE(p.inited);
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    account_reset(false);
    recorder::set_keep_calls(false);
    recorder::set_listener(account_call);

    WsClient c, waiting;
    REQUIRE(harness::connect_client(c));
    REQUIRE(c.handshake());
    REQUIRE(harness::connect_client(waiting));
    REQUIRE(waiting.send_raw(kRequest)); // answered only once c has gone

    const long long total = g_messages;
    const long long tenth = total / 10;
    const int kBatch = 256;
    long long rss_early = 0;
    long long t0 = harness::now_ms();
    std::string batch;
    for (long long k = 0; k < total;) {
        batch.clear();
        for (int b = 0; b < kBatch && k < total; ++b, ++k)
            batch += ws_frame(0x1, (k & 1) ? whisper_message(k / 2) : position_message(k / 2), true);
        REQUIRE(c.send_raw(batch));
        if (k == total || (k / kBatch) % 200 == 0 || (rss_early == 0 && k >= tenth)) {
            REQUIRE(c.sync());
            if (rss_early == 0 && k >= tenth) rss_early = harness::memory().rss_kb;
        }
    }
    REQUIRE(c.sync());
    double seconds = static_cast<double>(harness::now_ms() - t0) / 1000.0;
    check_account(total);
    report_memory("messages", rss_early, total, seconds);

    // The client that waited the whole time is served now.
    c.close();
    recorder::set_listener(nullptr);
    recorder::set_keep_calls(true);
    recorder::reset();
    REQUIRE(read_answer(waiting));
    REQUIRE(waiting.send_text("{\"type\":\"whisperUpdate\",\"add\":[60001]}"));
    REQUIRE(waiting.sync());
    std::vector<HostCall> sent = recorder::calls_of(58);
    REQUIRE(sent.size() == 1);
    CHECK_EQ_STR(sent[0].describe(), "requestClientSetWhisperList(1, 1, null, [" +
                                         std::to_string(whisper_id(total / 2 - 1)) + ", 60001, 0], null)");
}

// The kinds of client in the order they come. Each client that leaves
// without waiting for the server is followed by one that waits (for its
// handshake or a pong): with the listen backlog of 1, a third connection
// attempt while two wait unaccepted is dropped by the system and retried a
// second later, which would time the retries instead of the server.
const int kKindOrder[8] = {0, 1, 3, 2, 5, 6, 7, 4};

// One connection of the connection soak. Returns the number of messages it
// had handled (each followed by a ping and its pong).
long long connection_cycle(long long i, long long sent_before) {
    WsClient c;
    if (!harness::connect_client(c)) {
        CHECK(false && "connect");
        return 0;
    }
    auto message = [&](long long n) {
        return c.send_text(whisper_message(n)) && c.sync();
    };
    long long handled = 0;
    switch (kKindOrder[i % 8]) {
    case 0: // served and left
        CHECK(c.handshake() && message(sent_before));
        handled = 1;
        break;
    case 1: // vanishes mid-request, with a reset
        (void)c.send_raw(kRequest.substr(0, 20));
        harness::set_abortive_close(c.sock);
        break;
    case 2: // vanishes before the request's blank line
        (void)c.send_raw(kRequest.substr(0, kRequest.size() - 2));
        break;
    case 3: // vanishes after one byte of a frame header, with a reset
        CHECK(c.handshake() && message(sent_before));
        handled = 1;
        (void)c.send_raw(std::string(1, (char)0x81));
        harness::set_abortive_close(c.sock);
        break;
    case 4: // vanishes in the middle of a 16-bit length
        CHECK(c.handshake());
        (void)c.send_raw(std::string("\x81\xFE\x01", 3));
        break;
    case 5: // vanishes mid-payload, with a reset
        CHECK(c.handshake() && message(sent_before));
        handled = 1;
        (void)c.send_raw(ws_frame(0x1, std::string(100, 'p'), true).substr(0, 36));
        harness::set_abortive_close(c.sock);
        break;
    case 6: // connects and goes without a word
        break;
    default: // says goodbye with a close frame and waits for the server
        CHECK(c.handshake() && message(sent_before));
        handled = 1;
        CHECK(c.send_frame(0x8, std::string("\x03\xE8", 2)));
        CHECK(harness::closed_by_server(c));
        break;
    }
    return handled;
}

void case_connections() {
    Loaded p;
    REQUIRE(p.inited);
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    account_reset(true);
    recorder::set_keep_calls(false);
    recorder::set_listener(account_call);

    const long long total = g_connections;
    long long handled = 0, rss_early = 0;
    long long t0 = harness::now_ms();
    long long slowest = 0;
    for (long long i = 0; i < total && check::failures_in_case < 5; ++i) {
        long long c0 = harness::now_ms();
        handled += connection_cycle(i, handled);
        long long took = harness::now_ms() - c0;
        if (took > slowest) slowest = took;
        if (i + 1 == total / 10) rss_early = harness::memory().rss_kb;
    }
    std::printf("    slowest cycle %lld ms\n", slowest);
    // And one more, served normally after all of them.
    WsClient last;
    REQUIRE(harness::connect_client(last));
    REQUIRE(last.handshake());
    REQUIRE(last.send_text(whisper_message(handled)));
    REQUIRE(last.sync());
    ++handled;
    double seconds = static_cast<double>(harness::now_ms() - t0) / 1000.0;
    check_account(handled);
    report_memory("connections", rss_early, total, seconds);
    recorder::set_listener(nullptr);
}

void case_lifecycles() {
    const long long total = g_lifecycles;
    std::unique_ptr<Loaded> p(new Loaded);
    long long rss_early = 0, slowest_stop = 0;
    long long t0 = harness::now_ms();
    for (long long i = 0; i < total && check::failures_in_case < 5; ++i) {
        if (i > 0 && i % 20 == 0) {
            p.reset(); // the voice client unloads the library and loads it again
            p.reset(new Loaded);
        } else if (i > 0) {
            recorder::reset();
            p->init();
        }
        REQUIRE(p->inited);
        p->m.onConnectStatusChangeEvent(1, 4, 0);
        WsClient c;
        REQUIRE(harness::connect_client(c));
        REQUIRE(c.handshake());
        REQUIRE(c.send_text(whisper_message(i)));
        REQUIRE(c.sync());
        std::vector<HostCall> sent = recorder::calls_of(58);
        CHECK(sent.size() == 1 && sent[0].list.size() == 1 && sent[0].list[0] == whisper_id(i));
        long long s0 = harness::now_ms();
        p->shutdown(); // with the client connected
        long long took = harness::now_ms() - s0;
        if (took > slowest_stop) slowest_stop = took;
        CHECK(harness::closed_by_server(c));
        if (i + 1 == total / 10) rss_early = harness::memory().rss_kb;
    }
    p.reset();
    double seconds = static_cast<double>(harness::now_ms() - t0) / 1000.0;
    std::printf("    slowest shutdown %lld ms\n", slowest_stop);
    report_memory("lifecycles", rss_early, total, seconds);
}

const check::Case kCases[] = {
    {"messages", case_messages},
    {"connections", case_connections},
    {"lifecycles", case_lifecycles},
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qem_soak MODULE [--messages N] [--connections N] [--lifecycles N] [FILTER]\n");
        return 2;
    }
    harness::module_path = argv[1];
    const char *filter = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--messages") == 0)
            g_messages = std::atoll(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--connections") == 0)
            g_connections = std::atoll(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--lifecycles") == 0)
            g_lifecycles = std::atoll(argv[++i]);
        else
            filter = argv[i];
    }
    if (g_messages < 2 || g_connections < 1 || g_lifecycles < 1) {
        std::fprintf(stderr, "qem_soak: counts must be at least 2, 1 and 1\n");
        return 2;
    }
    // Generous for the counts asked, but bounded: a hang must not hold CI.
    harness::start_watchdog((int)(600 + g_messages / 20000 + g_connections / 200 + g_lifecycles));
    return check::run_all(kCases, sizeof kCases / sizeof kCases[0], filter);
}
