#include "harness.h"

#include "platform/platform_tools.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace harness {

std::string module_path;

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Loaded::Loaded(bool do_init) {
    recorder::reset();
    std::string error;
    ok = hosted_open(this, module_path, recorder::table(), "qem-test-plugin-id", &error);
    if (!ok) {
        std::printf("    %s\n", error.c_str());
        return;
    }
    // The result is not kept here: ok stays true even when init fails.
    if (do_init) init();
}

Memory memory() {
    Memory out;
    // A failed query may leave one figure filled in, so both go back to 0.
    if (plat_process_memory(&out.rss_kb, &out.peak_kb) != 0) out = Memory();
    return out;
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

namespace {
std::atomic<int> g_watchdog_seconds{0};

PLAT_THREAD_FUNC(watchdog_body) {
    (void)arg;
    long long deadline = now_ms() + 1000LL * g_watchdog_seconds.load();
    while (now_ms() < deadline) plat_sleep_ms(200);
    std::printf("WATCHDOG: still running after %d s; giving up\n", g_watchdog_seconds.load());
    std::fflush(stdout);
    // _Exit skips static destructors and stdio flushing, hence the explicit flush before it.
    std::_Exit(3);
    PLAT_THREAD_RETURN(0);
}
} // namespace

void start_watchdog(int seconds) {
    // Stored before the thread starts, since the thread computes its deadline from it once.
    g_watchdog_seconds.store(seconds);
    plat_thread t;
    if (plat_thread_start(watchdog_body, nullptr, &t) == 0) plat_thread_close(t, 1);
}

void set_nodelay(plat_socket s) { plat_set_nodelay(s); }

bool connect_client(WsClient &c, int timeout_ms) {
    if (!c.connect(kPort, timeout_ms)) return false;
    set_nodelay(c.sock);
    return true;
}

void set_abortive_close(plat_socket s) { plat_set_abortive_close(s); }

bool closed_by_server(WsClient &c) {
    char buf[4096];
    for (;;) {
        int n = plat_recv(c.sock, buf, sizeof buf);
        // Pending data is discarded, so frames still unread don't hide the end of the connection.
        if (n > 0) continue;
        if (n == 0) return true;
        return !plat_recv_timed_out();
    }
}

bool connect_ipv4(const char *address, int port) {
    if (plat_net_startup() != 0) return false;
    plat_socket s = plat_tcp_socket();
    bool ok = false;
    if (s != PLAT_INVALID_SOCKET) {
        ok = plat_connect_ipv4(s, address, port) == 0;
        plat_close(s);
    }
    plat_net_cleanup();
    return ok;
}

std::string describe(const std::vector<HostCall> &calls, size_t max) {
    std::string s;
    for (size_t i = 0; i < calls.size() && i < max; ++i) s += "\n        " + calls[i].describe();
    // With 15 calls and max 12, twelve are listed, then "... 3 more".
    if (calls.size() > max) s += "\n        ... " + std::to_string(calls.size() - max) + " more";
    return s;
}

std::string lines(const std::vector<std::string> &texts) {
    std::string s;
    for (const std::string &l : texts) s += "\n        " + l;
    return s;
}

} // namespace harness
