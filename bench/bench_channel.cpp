// bench_channel: the channel back to the game client, with the plug-in
// loaded by file through its exports (the host toolkit's loader), a counting
// host table and a voice session on connection 1; a game client over
// loopback that has said hello. Measures:
// - delivery: a host talk event raised on this thread until the client (on
//   this thread too, blocked in its receive) has the talking frame; one event
//   at a time, the server thread asleep before each; p50 and p99;
// - the host thread's cost of one talk event (the entry point's call alone),
//   p50, p99 and the largest, flat out (events back to back) and at one
//   event per millisecond, with
//     a reading client   a client that said hello and a thread that takes
//                        every frame (at one per millisecond the server
//                        thread is asleep before each event, which wakes it);
//     a stalled client   one that said hello and reads nothing (its socket
//                        full, the oldest events given up and counted);
//     no client          no connection at all;
//     without hello      a connected client that never said hello;
//     a whisper flood    a client that said hello and sends, back to back,
//                        whisper updates that add 64 IDs and then 21,000
//                        IDs already on the full list (about 60 KB each),
//                        while a thread takes every frame;
// and beside them, in the same run, the platform's bare wake: a waker
// signal (plat_waker_signal) to a thread parked in plat_wait on it, flat out
// and at one per millisecond.
// Goals: delivery p50 at most 100 us; the event's cost p99 at most 2 us
// wherever no wake is due (flat out, stalled, no client, without hello);
// where each event wakes the server thread (a reading client at one per
// millisecond), at most the bare wake's p99 plus 2 us; during the whisper
// flood at one per millisecond, at most 20 us.
//
// Built for Linux and Windows (it runs under Wine): threads, clock and wake
// through the platform layer. The plug-in's port is fixed (17814); while
// another program holds it the run waits for it, up to a minute.
//
// Run:  build/native/bin/bench_channel [--quick] [--plugin PATH]
//       (or tools/bench.sh for every benchmark)
#include "bench_common.h"
#include "hostkit/plugin_module.h"
#include "hostkit/ws_client.h"
#include "platform/platform.h"
#include "platform/platform_tools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef QEM_PLUGIN_PATH
#define QEM_PLUGIN_PATH "qem_voice.so"
#endif

namespace {

using bench::Clock;
using bench::percentile;
using bench::us_between;

bool open_client(WsClient &c, bool hello) {
    if (!c.connect(17814, 30000) || !c.handshake()) return false;
    plat_set_nodelay(c.sock);
    if (!hello) return c.sync();
    if (!c.send_text("{\"type\":\"hello\",\"protocol\":1}")) return false;
    int op = 0;
    std::string state;
    return c.recv_frame(&op, &state) && state.find("\"type\":\"state\"") != std::string::npos;
}

// Spins until `us` microseconds after t0 (a sleep would be far longer).
void spin_until(Clock::time_point t0, double us) {
    while (us_between(t0, Clock::now()) < us) {
    }
}

struct Costs {
    double p50 = 0, p99 = 0, max = 0;
};

Costs costs_of(const std::vector<double> &us) {
    Costs c;
    c.p50 = percentile(us, 0.50);
    c.p99 = percentile(us, 0.99);
    c.max = percentile(us, 1.0);
    return c;
}

// n calls of `call`, one every pace_us (0: back to back), each timed.
template <class F> Costs cost_of(int n, double pace_us, F call) {
    std::vector<double> us;
    us.reserve((size_t)n);
    Clock::time_point next = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (pace_us > 0) {
            spin_until(next, pace_us);
            next = Clock::now();
        }
        const Clock::time_point t0 = Clock::now();
        call(i);
        us.push_back(us_between(t0, Clock::now()));
    }
    return costs_of(us);
}

Costs cost_of_events(PluginModule &m, int n, double pace_us) {
    return cost_of(n, pace_us, [&m](int i) { m.onTalkStatusChangeEvent(1, i & 1, 0, (anyID)(i % 500 + 2)); });
}

// The bare wake: a thread parked in plat_wait on a waker (and on a
// listening socket that nobody connects to), woken by plat_waker_signal.
struct Sleeper {
    plat_waker waker = PLAT_WAKER_NONE;
    plat_socket idle = PLAT_INVALID_SOCKET;
    std::atomic<int> stop{0};
    plat_thread thread = 0;
};

PLAT_THREAD_FUNC(sleeper_body) {
    Sleeper *s = static_cast<Sleeper *>(arg);
    while (!s->stop.load()) {
        const int got = plat_wait(s->idle, PLAT_READABLE, &s->waker, 100);
        if (got > 0 && (got & PLAT_WOKEN)) plat_waker_drain(&s->waker);
    }
    PLAT_THREAD_RETURN(0);
}

bool cost_of_bare_wakes(int n_paced, int n_flat, Costs *paced, Costs *flat) {
    Sleeper s;
    if (plat_net_startup() != 0) return false;
    s.idle = plat_tcp_socket();
    if (s.idle == PLAT_INVALID_SOCKET || plat_bind_loopback(s.idle, 0) != 0 || plat_listen(s.idle, 1) != 0 ||
        plat_waker_open(&s.waker) != 0 || plat_thread_start(sleeper_body, &s, &s.thread) != 0) {
        plat_close(s.idle);
        plat_net_cleanup();
        return false;
    }
    plat_sleep_ms(50); // parked
    *paced = cost_of(n_paced, 1000.0, [&s](int) { plat_waker_signal(&s.waker); });
    *flat = cost_of(n_flat, 0.0, [&s](int) { plat_waker_signal(&s.waker); });
    s.stop.store(1);
    plat_waker_signal(&s.waker);
    const int still = plat_thread_wait(s.thread, 5000);
    plat_thread_close(s.thread, still);
    plat_waker_close(&s.waker);
    plat_close(s.idle);
    plat_net_cleanup();
    return true;
}

// Takes frames until told to stop (or the connection ends).
struct Reader {
    WsClient *client = nullptr;
    std::atomic<int> stop{0};
    std::atomic<long long> frames{0};
    plat_thread thread = 0;
};

PLAT_THREAD_FUNC(reader_body) {
    Reader *r = static_cast<Reader *>(arg);
    int op = 0;
    std::string p;
    while (!r->stop.load() && r->client->recv_frame(&op, &p)) r->frames.fetch_add(1);
    PLAT_THREAD_RETURN(0);
}

bool reader_start(Reader &r, WsClient *c) {
    r.client = c;
    return plat_thread_start(reader_body, &r, &r.thread) == 0;
}

void reader_finish(Reader &r) {
    r.stop.store(1);
    r.client->send_frame(0x9, "end"); // one more frame for a reader blocked in its receive
    const int still = plat_thread_wait(r.thread, 30000);
    plat_thread_close(r.thread, still);
}

// The flood's message: 64 IDs that fill the list, then 21,000 IDs that are
// all on it already.
std::string whisper_flood_text() {
    std::string text = "{\"type\":\"whisperUpdate\",\"add\":[";
    for (int i = 0; i < 64 + 21000; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(i % 64 + 1);
    }
    return text + "]}";
}

// Sends the flood's message until told to stop.
struct Flooder {
    WsClient *client = nullptr;
    std::string text;
    std::atomic<int> stop{0};
    std::atomic<long long> sent{0};
    plat_thread thread = 0;
};

PLAT_THREAD_FUNC(flooder_body) {
    Flooder *f = static_cast<Flooder *>(arg);
    while (!f->stop.load() && f->client->send_text(f->text)) f->sent.fetch_add(1);
    PLAT_THREAD_RETURN(0);
}

const char *met(bool b) { return b ? "met" : "NOT met"; }

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    std::string plugin = QEM_PLUGIN_PATH;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc)
            plugin = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_channel [--quick] [--plugin PATH]\n");
            return 2;
        }
    }
    const int rounds = quick ? 2000 : 20000, events = quick ? 20000 : 200000, paced = quick ? 1000 : 5000;

    HostedPlugin p;
    std::string why;
    if (!hosted_open(&p, plugin, bench::counting_table(), "bench-channel", &why)) {
        std::fprintf(stderr, "bench_channel: %s\n", why.c_str());
        return 1;
    }
    for (int attempt = 0; attempt < 30 && !hosted_init(&p); ++attempt) {
        hosted_shutdown(&p);
        if (attempt == 0) std::fprintf(stderr, "bench_channel: port 17814 is busy, waiting for it\n");
        plat_sleep_ms(2000);
    }
    if (!p.inited) {
        std::fprintf(stderr, "bench_channel: port 17814 stayed busy\n");
        hosted_close(&p);
        return 1;
    }
    PluginModule &m = p.m;
    m.onConnectStatusChangeEvent(1, TS3_STATUS_CONNECTION_ESTABLISHED, 0);

    // Delivery: event to receipt, one at a time.
    std::vector<double> delivery;
    {
        WsClient c;
        if (!open_client(c, true)) {
            std::fprintf(stderr, "bench_channel: the client could not connect and say hello\n");
            return 1;
        }
        delivery.reserve((size_t)rounds);
        for (int i = 0; i < rounds; ++i) {
            spin_until(Clock::now(), 20.0); // the server thread goes to sleep
            const Clock::time_point t0 = Clock::now();
            m.onTalkStatusChangeEvent(1, i & 1, 0, (anyID)(i % 500 + 2));
            int op = 0;
            std::string text;
            if (!c.recv_frame(&op, &text) || text.compare(0, 18, "{\"type\":\"talking\",") != 0) {
                std::fprintf(stderr, "bench_channel: a talking frame did not arrive\n");
                return 1;
            }
            delivery.push_back(us_between(t0, Clock::now()));
        }
    }

    // The host thread's cost.
    Costs reading_flat, reading_paced, stalled_flat, stalled_paced, none_flat, none_paced, silent_flat;
    long long stalled_dropped = 0, stalled_events = 0;
    {
        WsClient c;
        if (!open_client(c, true)) return 1;
        Reader r;
        if (!reader_start(r, &c)) return 1;
        reading_paced = cost_of_events(m, paced, 1000.0);
        reading_flat = cost_of_events(m, events, 0.0);
        reader_finish(r);
    }
    {
        WsClient c;
        if (!open_client(c, true)) return 1;
        // The client reads nothing from here on: flat out fills its socket,
        // and the paced events then find it full.
        const int fill = std::max(events, 200000); // enough to fill its socket
        stalled_flat = cost_of_events(m, fill, 0.0);
        stalled_paced = cost_of_events(m, paced, 1000.0);
        stalled_events = fill + paced;
        // What it was sent, then: the frames that fit and a state with the count.
        int op = 0;
        std::string text;
        long long got = 0;
        while (got + stalled_dropped < stalled_events && c.recv_frame(&op, &text)) {
            const size_t at = text.find(",\"dropped\":");
            if (at != std::string::npos)
                stalled_dropped += std::atoll(text.c_str() + at + 11);
            else
                ++got;
        }
    }
    Costs flood_paced;
    long long flood_messages = 0;
    {
        WsClient c;
        if (!open_client(c, true)) return 1;
        Reader r;
        if (!reader_start(r, &c)) return 1;
        Flooder f;
        f.client = &c;
        f.text = whisper_flood_text();
        if (plat_thread_start(flooder_body, &f, &f.thread) != 0) return 1;
        while (f.sent.load() < 2) plat_sleep_ms(1); // the flood is under way
        flood_paced = cost_of_events(m, paced, 1000.0);
        f.stop.store(1);
        const int still = plat_thread_wait(f.thread, 30000);
        plat_thread_close(f.thread, still);
        flood_messages = f.sent.load();
        reader_finish(r);
    }
    none_paced = cost_of_events(m, paced, 1000.0);
    none_flat = cost_of_events(m, events, 0.0);
    {
        WsClient c;
        if (!open_client(c, false)) return 1;
        silent_flat = cost_of_events(m, events, 0.0);
    }
    hosted_close(&p);
    Costs bare_paced, bare_flat;
    if (!cost_of_bare_wakes(paced, events, &bare_paced, &bare_flat)) {
        std::fprintf(stderr, "bench_channel: the bare wake could not be set up\n");
        return 1;
    }

    const double d50 = percentile(delivery, 0.50), d99 = percentile(delivery, 0.99);
    std::printf("channel back to the game client, over loopback (%d delivery rounds, %d events flat out, %d at "
                "one per ms)\n",
                rounds, events, paced);
    std::printf("  talk event to the client's receipt:    p50 %7.1f us   p99 %7.1f us   goal p50 <= 100 us: %s\n", d50,
                d99, met(d50 <= 100.0));
    std::printf("  talk event on the host thread, the call alone:\n");
    const double wake_goal = bare_paced.p99 + 2.0;
    const struct {
        const char *name;
        Costs c;
        double goal; // p99 at most this; 0: no goal
    } rows[] = {{"reading client, flat out", reading_flat, 2.0},
                {"reading client, 1 per ms", reading_paced, wake_goal},
                {"stalled client, flat out", stalled_flat, 2.0},
                {"stalled client, 1 per ms", stalled_paced, 2.0},
                {"no client, flat out", none_flat, 2.0},
                {"no client, 1 per ms", none_paced, 2.0},
                {"client without hello, flat out", silent_flat, 2.0},
                {"whisper flood, 1 per ms", flood_paced, 20.0},
                {"bare wake (platform), flat out", bare_flat, 0.0},
                {"bare wake (platform), 1 per ms", bare_paced, 0.0}};
    for (const auto &row : rows) {
        char goal[64] = "";
        if (row.goal > 0) std::snprintf(goal, sizeof goal, "goal p99 <= %.1f us: %s", row.goal, met(row.c.p99 <= row.goal));
        std::printf("    %-32s p50 %7.3f us   p99 %7.3f us   max %8.1f us   %s\n", row.name, row.c.p50, row.c.p99,
                    row.c.max, goal);
    }
    std::printf("  during the whisper flood the client sent %lld updates of %zu bytes\n", flood_messages,
                whisper_flood_text().size());
    std::printf("  while the client had stopped reading, %lld of %lld events were dropped and counted\n",
                stalled_dropped, stalled_events);
    return 0;
}
