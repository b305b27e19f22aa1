// The in-memory platform layer of the WebSocket fuzz targets; see
// fake_platform.h. Threads and mutexes are real (pthreads), sockets are not.
#include "fake_platform.h"

#include "platform/platform.h"
#include "voice.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

const plat_socket kListenSocket = 1000;

struct Connection {
    plat_socket sock = PLAT_INVALID_SOCKET;
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0;
    std::vector<uint8_t> chunks;
    size_t next_chunk = 0;
    bool nonblocking = false;
    bool recv_blocked = false, send_blocked = false; // the last one found the socket not ready
    FakeResult result;
};

const uint8_t kWouldBlock = 255; // a chunk that finds the socket not ready

// Never destroyed: the server thread still waits on them when the fuzzer
// exits (and a condition variable with a waiter cannot be destroyed).
std::mutex &g_mu = *new std::mutex;
std::condition_variable &g_cv = *new std::condition_variable;
bool g_listening = false;       // the listening socket is open
bool g_offered = false;         // a connection waits to be accepted
bool g_in_accept = false;       // the server thread is blocked in plat_accept
uint64_t g_accepts = 0;         // plat_accept calls so far
Connection g_conn;              // the current (or last) connection
plat_socket g_next_socket = 2000;
bool g_send_limits = false;
int g_waker_signals = 0;        // signals not yet drained
const uintptr_t kWaker = 3000;

// The next chunk of the plan; 0 when there is none.
uint8_t next_chunk(Connection &c) {
    return c.chunks.empty() ? 0 : c.chunks[c.next_chunk++ % c.chunks.size()];
}

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "==FAKE PLATFORM== %s\n", what);
    fflush(stderr);
    abort();
}

} // namespace

void fake_set_send_limits(bool on) {
    std::lock_guard<std::mutex> l(g_mu);
    g_send_limits = on;
}

FakeResult fake_serve(const uint8_t *stream, size_t size, const std::vector<uint8_t> &chunks,
                      int timeout_ms) {
    std::unique_lock<std::mutex> l(g_mu);
    if (!g_listening) finding("fake_serve without a listening server");
    g_conn = Connection();
    g_conn.sock = g_next_socket++;
    g_conn.data = stream;
    g_conn.size = size;
    g_conn.chunks = chunks;
    uint64_t accepts_before = g_accepts;
    g_offered = true;
    g_cv.notify_all();
    // Back to accepting: a later plat_accept call, made after this
    // connection was taken and closed.
    bool back = g_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
        return !g_offered && g_accepts > accepts_before && g_in_accept && g_conn.result.closes > 0;
    });
    if (!back) finding("the server thread did not close the connection and return to accepting");
    FakeResult r = g_conn.result;
    g_conn.data = nullptr; // the stream belongs to the caller
    return r;
}

int plat_net_startup(void) { return 0; }
int plat_net_cleanup(void) { return 0; }

plat_socket plat_tcp_socket(void) { return kListenSocket; }
void plat_set_reuseaddr(plat_socket) {}
int plat_bind_loopback(plat_socket s, int) { return s == kListenSocket ? 0 : -1; }

int plat_listen(plat_socket s, int) {
    std::lock_guard<std::mutex> l(g_mu);
    if (s != kListenSocket) return -1;
    g_listening = true;
    return 0;
}

int plat_connect_loopback(plat_socket, int) { return -1; }
int plat_set_recv_timeout(plat_socket, int) { return -1; }
int plat_set_keepalive(plat_socket, int, int, int) { return 0; }
int plat_set_unacked_timeout(plat_socket, int) { return 0; }

plat_socket plat_accept(plat_socket s) {
    std::unique_lock<std::mutex> l(g_mu);
    ++g_accepts;
    g_in_accept = true;
    g_cv.notify_all();
    g_cv.wait(l, [&] { return g_offered || !g_listening || s != kListenSocket; });
    g_in_accept = false;
    if (!g_listening || s != kListenSocket) return PLAT_INVALID_SOCKET;
    g_offered = false;
    return g_conn.sock;
}

int plat_recv(plat_socket s, void *buf, int len) {
    std::lock_guard<std::mutex> l(g_mu);
    Connection &c = g_conn;
    if (s != c.sock || c.data == nullptr) return -1;
    if (c.result.closes > 0) {
        c.result.used_after_close = true;
        return -1;
    }
    if (len <= 0) finding("plat_recv asked for no bytes");
    size_t left = c.size - c.pos;
    if (left == 0) return 0; // the peer has closed
    size_t n = (size_t)len;
    uint8_t chunk = next_chunk(c);
    // Never twice in a row: the wait after it says the socket is ready.
    c.recv_blocked = chunk == kWouldBlock && c.nonblocking && !c.recv_blocked;
    if (c.recv_blocked) return PLAT_WOULD_BLOCK;
    if (chunk != 0 && chunk < n) n = chunk;
    if (n > left) n = left;
    memcpy(buf, c.data + c.pos, n);
    c.pos += n;
    return (int)n;
}

int plat_send(plat_socket s, const void *buf, int len) {
    std::lock_guard<std::mutex> l(g_mu);
    Connection &c = g_conn;
    if (s != c.sock) return -1;
    if (c.result.closes > 0) {
        c.result.used_after_close = true;
        return -1;
    }
    if (len < 0) finding("plat_send with a negative length");
    if (g_send_limits && c.nonblocking) {
        uint8_t chunk = next_chunk(c);
        c.send_blocked = chunk == kWouldBlock && !c.send_blocked;
        if (c.send_blocked) return PLAT_WOULD_BLOCK;
        if (chunk != 0 && chunk != kWouldBlock && chunk < len) len = chunk;
    }
    c.result.sent.append((const char *)buf, (size_t)len);
    return len;
}

int plat_set_nonblocking(plat_socket s) {
    std::lock_guard<std::mutex> l(g_mu);
    if (s != g_conn.sock) return -1;
    g_conn.nonblocking = true;
    return 0;
}

int plat_waker_open(plat_waker *w) {
    std::lock_guard<std::mutex> l(g_mu);
    g_waker_signals = 0;
    w->handle = kWaker;
    return 0;
}

void plat_waker_signal(const plat_waker *w) {
    std::lock_guard<std::mutex> l(g_mu);
    if (w->handle != kWaker) finding("a signal to a waker that is not open");
    ++g_waker_signals;
}

void plat_waker_drain(const plat_waker *w) {
    std::lock_guard<std::mutex> l(g_mu);
    if (w->handle != kWaker) finding("a drain of a waker that is not open");
    g_waker_signals = 0;
}

void plat_waker_close(plat_waker *w) {
    std::lock_guard<std::mutex> l(g_mu);
    if (w->handle != kWaker) finding("a close of a waker that is not open");
    w->handle = PLAT_WAKER_NONE_HANDLE;
}

// The bytes are in memory: the socket is always readable (data or its end)
// and, as far as the wait goes, writable.
int plat_wait(plat_socket s, int want, const plat_waker *w, int) {
    std::lock_guard<std::mutex> l(g_mu);
    if (s != g_conn.sock || w->handle != kWaker) finding("a wait on a socket or waker the server does not hold");
    if ((want & (PLAT_READABLE | PLAT_WRITABLE)) == 0) finding("a wait on the socket for nothing");
    return (want & (PLAT_READABLE | PLAT_WRITABLE)) | (g_waker_signals > 0 ? PLAT_WOKEN : 0);
}

uintptr_t plat_thread_self(void) { return (uintptr_t)pthread_self(); }

void plat_close(plat_socket s) {
    std::lock_guard<std::mutex> l(g_mu);
    if (s == kListenSocket) {
        g_listening = false;
        g_cv.notify_all();
        return;
    }
    if (s == g_conn.sock) {
        ++g_conn.result.closes;
        g_cv.notify_all();
        return;
    }
    finding("plat_close of a socket the server does not hold");
}

// As on POSIX: a shut-down listening socket wakes accept, a shut-down
// connection ends its receives; the server thread still closes both.
void plat_wake(plat_socket s) {
    std::lock_guard<std::mutex> l(g_mu);
    if (s == kListenSocket) {
        g_listening = false;
        g_cv.notify_all();
    } else if (s == g_conn.sock) {
        g_conn.pos = g_conn.size;
    }
}

int64_t plat_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void plat_sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int plat_thread_start(plat_thread_fn fn, void *arg, plat_thread *out) {
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) != 0) return -1;
    *out = (plat_thread)t;
    return 0;
}

int plat_thread_wait(plat_thread t, int) { return pthread_join((pthread_t)t, nullptr) == 0 ? 0 : 1; }
void plat_thread_close(plat_thread, int) {}
void plat_thread_exit(unsigned) {}

void plat_mutex_lock(plat_mutex *m) { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(m->opaque)); }
void plat_mutex_unlock(plat_mutex *m) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(m->opaque)); }
