// bench_wake: what one wake of the server thread costs the thread that
// signals it, for the wakes a platform offers, each measured as a host
// thread pays it: a thread parked in its wait (on the wake and on a
// listening socket that nobody connects to), woken once per millisecond
// and flat out; p50, p99 and the largest.
// - the platform's waker (plat_waker_signal to a thread in plat_wait): on
//   Linux an eventfd beside the socket in poll, on Windows a datagram to a
//   loopback UDP socket beside the socket in select;
// - Windows only: an event object (WSASetEvent) that the thread waits on
//   with WSAWaitForMultipleEvents, beside an event that WSAEventSelect ties
//   to the socket: the form the server thread would take if its sockets
//   were waited on through events instead of select.
// Also the time from the signal to the woken thread's return from its wait
// (one per millisecond).
//
// Run:  build/native/bin/bench_wake [--quick]
//       wine64 build/windows/bin/bench_wake.exe [--quick]  (WINEDEBUG=-all)
#include "bench_common.h"
#include "platform/platform.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using bench::Clock;
using bench::percentile;
using bench::us_between;

struct Costs {
    double p50 = 0, p99 = 0, max = 0;
};

Costs costs_of(const std::vector<double> &us) {
    return {percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0)};
}

void spin_until(Clock::time_point t0, double us) {
    while (us_between(t0, Clock::now()) < us) {
    }
}

// One kind of wake: the parked thread's wait, the signal and the drain.
struct Wake {
    virtual ~Wake() {}
    virtual bool open(plat_socket idle) = 0;
    virtual bool wait() = 0; // true when woken
    virtual void signal() = 0;
    virtual void close() = 0;
};

struct PlatformWake : Wake {
    plat_waker w = PLAT_WAKER_NONE;
    plat_socket idle = PLAT_INVALID_SOCKET;
    bool open(plat_socket s) override {
        idle = s;
        return plat_waker_open(&w) == 0;
    }
    bool wait() override {
        const int got = plat_wait(idle, PLAT_READABLE, &w, 100);
        if (got > 0 && (got & PLAT_WOKEN)) {
            plat_waker_drain(&w);
            return true;
        }
        return false;
    }
    void signal() override { plat_waker_signal(&w); }
    void close() override { plat_waker_close(&w); }
};

#if defined(_WIN32)
struct EventWake : Wake {
    WSAEVENT events[2] = {WSA_INVALID_EVENT, WSA_INVALID_EVENT}; // the socket's, the wake's
    bool open(plat_socket s) override {
        events[0] = WSACreateEvent();
        events[1] = WSACreateEvent();
        if (events[0] == WSA_INVALID_EVENT || events[1] == WSA_INVALID_EVENT) return false;
        return WSAEventSelect((SOCKET)s, events[0], FD_ACCEPT | FD_READ | FD_CLOSE) == 0;
    }
    bool wait() override {
        const DWORD got = WSAWaitForMultipleEvents(2, events, FALSE, 100, FALSE);
        if (got == WSA_WAIT_EVENT_0 + 1) {
            WSAResetEvent(events[1]);
            return true;
        }
        return false;
    }
    void signal() override { WSASetEvent(events[1]); }
    void close() override {
        for (WSAEVENT &e : events)
            if (e != WSA_INVALID_EVENT) WSACloseEvent(e);
    }
};
#endif

struct Parked {
    Wake *wake = nullptr;
    std::atomic<int> stop{0};
    std::atomic<long long> woken{0};
    std::atomic<long long> woke_at_ns{0};
    plat_thread thread = 0;
};

PLAT_THREAD_FUNC(parked_body) {
    Parked *p = static_cast<Parked *>(arg);
    while (!p->stop.load()) {
        if (p->wake->wait()) {
            p->woke_at_ns.store(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
            p->woken.fetch_add(1);
        }
    }
    PLAT_THREAD_RETURN(0);
}

struct Result {
    bool ok = false;
    Costs paced, flat, wakeup;
};

Result measure(Wake *wake, int paced, int flat) {
    Result r;
    plat_socket idle = plat_tcp_socket();
    if (idle == PLAT_INVALID_SOCKET || plat_bind_loopback(idle, 0) != 0 || plat_listen(idle, 1) != 0 ||
        !wake->open(idle)) {
        wake->close();
        plat_close(idle);
        return r;
    }
    Parked p;
    p.wake = wake;
    if (plat_thread_start(parked_body, &p, &p.thread) != 0) {
        wake->close();
        plat_close(idle);
        return r;
    }
    plat_sleep_ms(50);
    std::vector<double> cost, up;
    cost.reserve((size_t)paced);
    Clock::time_point next = Clock::now();
    for (int i = 0; i < paced; ++i) {
        spin_until(next, 1000.0);
        next = Clock::now();
        const long long before = p.woken.load();
        const Clock::time_point t0 = Clock::now();
        wake->signal();
        const Clock::time_point t1 = Clock::now();
        cost.push_back(us_between(t0, t1));
        // Its own event: the parked thread's count past the one before.
        for (int spins = 0; p.woken.load() == before && spins < 100000000; ++spins) {
        }
        const long long at = p.woke_at_ns.load();
        const long long t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        up.push_back((double)(at - t0_ns) / 1000.0);
    }
    r.paced = costs_of(cost);
    r.wakeup = costs_of(up);
    cost.clear();
    for (int i = 0; i < flat; ++i) {
        const Clock::time_point t0 = Clock::now();
        wake->signal();
        cost.push_back(us_between(t0, Clock::now()));
    }
    r.flat = costs_of(cost);
    p.stop.store(1);
    wake->signal();
    const int still = plat_thread_wait(p.thread, 5000);
    plat_thread_close(p.thread, still);
    wake->close();
    plat_close(idle);
    r.ok = true;
    return r;
}

void print(const char *name, const Result &r) {
    if (!r.ok) {
        std::printf("  %-28s could not be set up\n", name);
        return;
    }
    std::printf("  %-28s signal, 1 per ms  p50 %8.2f us  p99 %8.2f us  max %9.1f us\n", name, r.paced.p50, r.paced.p99,
                r.paced.max);
    std::printf("  %-28s signal, flat out  p50 %8.2f us  p99 %8.2f us  max %9.1f us\n", "", r.flat.p50, r.flat.p99,
                r.flat.max);
    std::printf("  %-28s to the woken wait p50 %8.2f us  p99 %8.2f us  max %9.1f us\n", "", r.wakeup.p50,
                r.wakeup.p99, r.wakeup.max);
}

} // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int paced = quick ? 1000 : 5000, flat = quick ? 20000 : 200000;
    if (plat_net_startup() != 0) return 1;
    std::printf("the server thread's wake, as the signalling thread pays it (%d at one per ms, %d flat out)\n", paced,
                flat);
    PlatformWake platform;
    print("platform waker", measure(&platform, paced, flat));
#if defined(_WIN32)
    EventWake event;
    print("event object (WSASetEvent)", measure(&event, paced, flat));
#endif
    plat_net_cleanup();
    return 0;
}
