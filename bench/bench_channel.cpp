// bench_channel: the channel back to the game client, with the plug-in
// loaded by file through its exports (the host toolkit's loader), a counting
// host table and a voice session on connection 1; a game client over
// loopback that has said hello. Measures:
// - delivery: a host talk event raised on this thread until the client (on
//   this thread too, blocked in its receive) has the talking frame; one event
//   at a time, the server thread asleep before each; p50 and p99;
// - the host thread's cost of one talk event (the entry point's call alone),
//   p50, p99 and the largest:
//     paced      one event every 50 us, the server thread asleep before each
//                (each event wakes it), a reader thread taking every frame;
//     burst      events back to back, the reader taking every frame;
//     stalled    events back to back while the client has stopped reading
//                (its socket full, the oldest events given up and counted);
//     no hello   a connected client that never said hello, for comparison;
// and, as the floor of the paced case, the bare cost of waking a thread
// that sleeps in poll: an eventfd write, paced the same way.
// Goals: delivery p50 at most 100 us; the event's cost p99 at most 2 us in
// every case.
//
// The plug-in's port is fixed (17814); while another program holds it the
// run waits for it, up to a minute.
//
// Run:  build/native/bin/bench_channel [--quick] [--plugin PATH]
//       (or tools/bench.sh for every benchmark)
#include "bench_common.h"
#include "hostkit/plugin_module.h"
#include "hostkit/ws_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef QEM_PLUGIN_PATH
#define QEM_PLUGIN_PATH "qem_voice.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool open_client(WsClient &c, bool hello) {
    if (!c.connect(17814, 30000) || !c.handshake()) return false;
    int one = 1;
    setsockopt((int)c.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!hello) return c.sync();
    if (!c.send_text("{\"type\":\"hello\",\"protocol\":1}")) return false;
    int op = 0;
    std::string state;
    return c.recv_frame(&op, &state) && state.find("\"type\":\"state\"") != std::string::npos;
}

// Spins for `us` microseconds (a sleep would be far longer).
void spin_us(double us) {
    const Clock::time_point t0 = Clock::now();
    while (us_between(t0, Clock::now()) < us) {
    }
}

struct Costs {
    double p50 = 0, p99 = 0, max = 0;
};

Costs cost_of_events(PluginModule &m, int n, double pace_us) {
    std::vector<double> us;
    us.reserve((size_t)n);
    for (int i = 0; i < n; ++i) {
        if (pace_us > 0) spin_us(pace_us);
        const Clock::time_point t0 = Clock::now();
        m.onTalkStatusChangeEvent(1, i & 1, 0, (anyID)(i % 500 + 2));
        us.push_back(us_between(t0, Clock::now()));
    }
    Costs c;
    c.p50 = percentile(us, 0.50);
    c.p99 = percentile(us, 0.99);
    c.max = percentile(us, 1.0);
    return c;
}

// The bare wake-up: an eventfd write to a thread that sleeps in poll on it,
// one every 50 us.
Costs cost_of_bare_wakes(int n) {
    Costs c;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return c;
    std::atomic<int> stop{0};
    std::thread sleeper([&] {
        while (!stop.load()) {
            struct pollfd p = {fd, POLLIN, 0};
            (void)poll(&p, 1, 100);
            uint64_t v;
            (void)!read(fd, &v, sizeof v);
        }
    });
    std::vector<double> us;
    us.reserve((size_t)n);
    for (int i = 0; i < n; ++i) {
        spin_us(50.0);
        const uint64_t one = 1;
        const Clock::time_point t0 = Clock::now();
        (void)!write(fd, &one, sizeof one);
        us.push_back(us_between(t0, Clock::now()));
    }
    stop.store(1);
    sleeper.join();
    close(fd);
    c.p50 = percentile(us, 0.50);
    c.p99 = percentile(us, 0.99);
    c.max = percentile(us, 1.0);
    return c;
}

// Takes frames until told to stop (or the connection ends).
struct Reader {
    WsClient *client;
    std::atomic<int> stop{0};
    std::atomic<long long> frames{0};
    std::thread thread;
    void start(WsClient *c) {
        client = c;
        thread = std::thread([this] {
            int op = 0;
            std::string p;
            while (!stop.load() && client->recv_frame(&op, &p)) frames.fetch_add(1);
        });
    }
    void finish() {
        stop.store(1);
        client->send_frame(0x9, "end"); // one more frame for a reader blocked in its receive
        thread.join();
    }
};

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
    const int rounds = quick ? 2000 : 20000, events = quick ? 20000 : 200000;

    HostedPlugin p;
    std::string why;
    if (!hosted_open(&p, plugin, bench::counting_table(), "bench-channel", &why)) {
        std::fprintf(stderr, "bench_channel: %s\n", why.c_str());
        return 1;
    }
    for (int attempt = 0; attempt < 30 && !hosted_init(&p); ++attempt) {
        hosted_shutdown(&p);
        if (attempt == 0) std::fprintf(stderr, "bench_channel: port 17814 is busy, waiting for it\n");
        std::this_thread::sleep_for(std::chrono::seconds(2));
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
            std::this_thread::sleep_for(std::chrono::microseconds(20)); // the server thread goes to sleep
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
    Costs paced, burst, stalled, silent;
    long long stalled_dropped = 0;
    {
        WsClient c;
        if (!open_client(c, true)) return 1;
        Reader r;
        r.start(&c);
        paced = cost_of_events(m, rounds, 50.0);
        burst = cost_of_events(m, events, 0.0);
        r.finish();
    }
    {
        WsClient c;
        if (!open_client(c, true)) return 1;
        // The client reads nothing from here on.
        stalled = cost_of_events(m, events, 0.0);
        // What it was sent, then: the frames that fit and a state with the count.
        int op = 0;
        std::string text;
        long long got = 0;
        while (got + stalled_dropped < events && c.recv_frame(&op, &text)) {
            const size_t at = text.find(",\"dropped\":");
            if (at != std::string::npos)
                stalled_dropped += std::atoll(text.c_str() + at + 11);
            else
                ++got;
        }
    }
    {
        WsClient c;
        if (!open_client(c, false)) return 1;
        silent = cost_of_events(m, events, 0.0);
    }
    hosted_close(&p);
    const Costs bare = cost_of_bare_wakes(rounds);

    const double d50 = percentile(delivery, 0.50), d99 = percentile(delivery, 0.99);
    std::printf("channel back to the game client, over loopback (%d delivery rounds, %d events per burst)\n", rounds,
                events);
    std::printf("  talk event to the client's receipt:    p50 %7.1f us   p99 %7.1f us   goal p50 <= 100 us: %s\n", d50,
                d99, met(d50 <= 100.0));
    std::printf("  talk event on the host thread, the call alone (goal p99 <= 2 us):\n");
    const struct {
        const char *name;
        Costs c;
    } rows[] = {{"paced, reader keeps up", paced},
                {"burst, reader keeps up", burst},
                {"burst, client stopped reading", stalled},
                {"client without hello", silent}};
    for (const auto &row : rows)
        std::printf("    %-30s p50 %6.3f us   p99 %6.3f us   max %8.1f us   %s\n", row.name, row.c.p50, row.c.p99,
                    row.c.max, met(row.c.p99 <= 2.0));
    std::printf("    %-30s p50 %6.3f us   p99 %6.3f us   max %8.1f us   (the floor of the paced case)\n",
                "bare wake-up (eventfd write)", bare.p50, bare.p99, bare.max);
    std::printf("  while the client had stopped reading, %lld of %d events were dropped and counted\n", stalled_dropped,
                events);
    return 0;
}
