#include "harness.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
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
    if (do_init) init();
}

Memory memory() {
    Memory out;
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS pmc;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
        out.rss_kb = (long long)(pmc.WorkingSetSize / 1024);
        out.peak_kb = (long long)(pmc.PeakWorkingSetSize / 1024);
    }
#else
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return out;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long long v = 0;
        if (std::sscanf(line, "VmRSS: %lld kB", &v) == 1) out.rss_kb = v;
        if (std::sscanf(line, "VmHWM: %lld kB", &v) == 1) out.peak_kb = v;
    }
    std::fclose(f);
#endif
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
    std::_Exit(3);
    PLAT_THREAD_RETURN(0);
}
} // namespace

void start_watchdog(int seconds) {
    g_watchdog_seconds.store(seconds);
    plat_thread t;
    if (plat_thread_start(watchdog_body, nullptr, &t) == 0) plat_thread_close(t, 1);
}

void set_nodelay(plat_socket s) {
    int one = 1;
#if defined(_WIN32)
    setsockopt((SOCKET)s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
#else
    setsockopt((int)s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#endif
}

bool connect_client(WsClient &c, int timeout_ms) {
    if (!c.connect(kPort, timeout_ms)) return false;
    set_nodelay(c.sock);
    return true;
}

void set_abortive_close(plat_socket s) {
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
#if defined(_WIN32)
    setsockopt((SOCKET)s, SOL_SOCKET, SO_LINGER, (const char *)&l, sizeof l);
#else
    setsockopt((int)s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
}

bool closed_by_server(WsClient &c) {
    char buf[4096];
    for (;;) {
        int n = plat_recv(c.sock, buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0) return true;
#if defined(_WIN32)
        return WSAGetLastError() != WSAETIMEDOUT;
#else
        return errno != EAGAIN && errno != EWOULDBLOCK;
#endif
    }
}

bool connect_ipv4(const char *address, int port) {
    if (plat_net_startup() != 0) return false;
    plat_socket s = plat_tcp_socket();
    bool ok = false;
    if (s != PLAT_INVALID_SOCKET) {
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((unsigned short)port);
        a.sin_addr.s_addr = inet_addr(address);
#if defined(_WIN32)
        ok = connect((SOCKET)s, (struct sockaddr *)&a, sizeof a) == 0;
#else
        ok = connect((int)s, (struct sockaddr *)&a, sizeof a) == 0;
#endif
        plat_close(s);
    }
    plat_net_cleanup();
    return ok;
}

std::string describe(const std::vector<HostCall> &calls, size_t max) {
    std::string s;
    for (size_t i = 0; i < calls.size() && i < max; ++i) s += "\n        " + calls[i].describe();
    if (calls.size() > max) s += "\n        ... " + std::to_string(calls.size() - max) + " more";
    return s;
}

} // namespace harness
