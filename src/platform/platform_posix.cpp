// POSIX side of the platform layer: BSD sockets, poll and an eventfd for the
// wake-up, pthreads, dlopen pinning.
#include "platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Wraps Linux system calls so that callers get one set of results: 0 or a count for success, -1 or
// an invalid handle for failure, PLAT_WOULD_BLOCK when a transfer has to wait. A socket from
// plat_tcp_socket is bound and listens, or connects; plat_wait then sleeps on it and on the waker
// together, and plat_recv and plat_send move the data. Another thread ends that sleep with
// plat_waker_signal, and plat_waker_drain has to follow before the next wait can sleep again. For
// threads, the result of plat_thread_wait has the form that plat_thread_close takes as
// still_running.
static_assert(sizeof(pthread_mutex_t) <= sizeof(plat_mutex), "plat_mutex holds a pthread mutex");
static_assert(sizeof(pthread_t) <= sizeof(plat_thread), "plat_thread holds a pthread_t");

// Sockets need no process-wide set-up here; the pair matches WSAStartup and WSACleanup on the
// Windows side.
int plat_net_startup(void) { return 0; }
int plat_net_cleanup(void) { return 0; }

plat_socket plat_tcp_socket(void) {
    // SOCK_CLOEXEC keeps the descriptor out of programs that the host process starts, which could
    // otherwise hold the port open after plat_close.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? PLAT_INVALID_SOCKET : static_cast<plat_socket>(fd);
}

// Has to come before the bind: it lets the port be bound again while old connections sit in
// TIME_WAIT. A failure is not reported here.
void plat_set_reuseaddr(plat_socket s) {
    int one = 1;
    (void)setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// 127.0.0.1:port (low 16 bits), zero-filled, in network byte order.
static struct sockaddr_in loopback_address(int port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int plat_bind_loopback(plat_socket s, int port) {
    struct sockaddr_in addr = loopback_address(port);
    return bind(static_cast<int>(s), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int plat_connect_loopback(plat_socket s, int port) {
    struct sockaddr_in addr = loopback_address(port);
    int rc;
    do {
        rc = connect(static_cast<int>(s), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int plat_set_recv_timeout(plat_socket s, int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000 us. With 0 ms both fields are zero, which the socket takes as
    // no time-out at all.
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int plat_set_keepalive(plat_socket s, int idle_s, int interval_s, int count) {
    int one = 1;
    if (setsockopt(static_cast<int>(s), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return -1;
    int rc = 0;
    // The three results are collected, so one failure gives -1 while the settings that succeeded
    // stay in force. With idle 10, interval 5 and count 3, a silent peer is given up after about
    // 10 + 3 * 5 = 25 s.
    rc |= setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    rc |= setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    rc |= setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return rc == 0 ? 0 : -1;
}

int plat_set_unacked_timeout(plat_socket s, int ms) {
    // TCP_USER_TIMEOUT takes an unsigned number of milliseconds, 0 meaning the system's default.
    // When set, it also overrides the keep-alive probe count in deciding when a dead connection is
    // dropped.
    unsigned v = static_cast<unsigned>(ms);
    return setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_USER_TIMEOUT, &v, sizeof v) == 0 ? 0 : -1;
}

int plat_listen(plat_socket s, int backlog) { return listen(static_cast<int>(s), backlog) == 0 ? 0 : -1; }

plat_socket plat_accept(plat_socket s) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd;
    do {
        // The new socket does not inherit O_NONBLOCK from the listener on Linux, so
        // plat_set_nonblocking has to be called on it separately. The peer address is dropped.
        fd = accept4(static_cast<int>(s), reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? PLAT_INVALID_SOCKET : static_cast<plat_socket>(fd);
}

// Reads errno, so it must directly follow the failed call. A count of 0 passes through, which from
// plat_recv means that the peer closed in order. A blocking socket whose SO_RCVTIMEO ran out also
// sets EAGAIN and so gives PLAT_WOULD_BLOCK.
static int io_result(ssize_t n) {
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? PLAT_WOULD_BLOCK : -1;
}

int plat_recv(plat_socket s, void *buf, int len) {
    ssize_t n;
    do {
        n = recv(static_cast<int>(s), buf, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return io_result(n);
}

int plat_send(plat_socket s, const void *buf, int len) {
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL a send on a broken connection would raise SIGPIPE, which by default
        // ends the whole host process. The count returned can be smaller than len.
        n = send(static_cast<int>(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return io_result(n);
}

int plat_set_nonblocking(plat_socket s) {
    // The present flags are read first because F_SETFL replaces the whole set.
    int flags = fcntl(static_cast<int>(s), F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int plat_waker_open(plat_waker *w) {
    // EFD_NONBLOCK lets plat_waker_drain return at once when nothing was signalled, and keeps
    // plat_waker_signal from blocking on a full counter.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    w->handle = static_cast<uintptr_t>(fd);
    return 0;
}

void plat_waker_signal(const plat_waker *w) {
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(static_cast<int>(w->handle), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is at its maximum, so the waker is signalled anyway.
}

// One read takes the whole counter and sets it to zero, so three signals before a drain need a
// single call. Until then plat_wait keeps reporting PLAT_WOKEN.
void plat_waker_drain(const plat_waker *w) {
    uint64_t count;
    ssize_t n;
    do {
        n = read(static_cast<int>(w->handle), &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}

void plat_waker_close(plat_waker *w) {
    // The handle is reset below, so a second close does nothing and cannot hit a descriptor number
    // that was given out again.
    if (w->handle == PLAT_WAKER_NONE_HANDLE) return;
    close(static_cast<int>(w->handle));
    w->handle = PLAT_WAKER_NONE_HANDLE;
}

int plat_wait(plat_socket s, int want, const plat_waker *w, int timeout_ms) {
    struct pollfd fds[2];
    fds[0].fd = static_cast<int>(s);
    fds[0].events = static_cast<short>(((want & PLAT_READABLE) ? POLLIN : 0) | ((want & PLAT_WRITABLE) ? POLLOUT : 0));
    fds[0].revents = 0;
    fds[1].fd = static_cast<int>(w->handle);
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    int rc;
    do {
        // A negative timeout_ms waits without limit, and 0 only looks. When the time runs out, no
        // revents are set and the mask stays 0.
        rc = poll(fds, 2, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    int mask = 0;
    // A hang-up or an error shows as what was asked for: the receive or the
    // send then tells which.
    const bool broken = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if ((want & PLAT_READABLE) && (broken || (fds[0].revents & POLLIN))) mask |= PLAT_READABLE;
    if ((want & PLAT_WRITABLE) && (broken || (fds[0].revents & POLLOUT))) mask |= PLAT_WRITABLE;
    if (fds[1].revents & POLLIN) mask |= PLAT_WOKEN;
    return mask;
}

void plat_close(plat_socket s) {
    if (s == PLAT_INVALID_SOCKET) return;
    // The shutdown wakes a thread that is blocked in a receive on this socket; close alone does
    // not do that on Linux.
    shutdown(static_cast<int>(s), SHUT_RDWR);
    close(static_cast<int>(s));
}

// Ends blocked calls but keeps the descriptor open, so its number cannot be given to another file
// while a thread still uses it. plat_close is still needed afterwards.
void plat_wake(plat_socket s) {
    if (s == PLAT_INVALID_SOCKET) return;
    shutdown(static_cast<int>(s), SHUT_RDWR);
}

void plat_sleep_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only for
    // the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

uintptr_t plat_thread_self(void) { return static_cast<uintptr_t>(pthread_self()); }

int64_t plat_now_ms(void) {
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set. Only differences between two
    // results have a meaning.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int plat_thread_start(plat_thread_fn fn, void *arg, plat_thread *out) {
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) != 0) return -1;
    *out = static_cast<plat_thread>(t);
    return 0;
}

int plat_thread_wait(plat_thread t, int timeout_ms) {
    struct timespec deadline;
    // pthread_timedjoin_np takes an absolute time on the real-time clock. For 1500 ms from a
    // tv_nsec of 700000000, the sum is 1200000000, so the carry leaves 2 s more and 200000000 ns.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    do {
        rc = pthread_timedjoin_np(static_cast<pthread_t>(t), nullptr, &deadline);
    } while (rc == EINTR);
    // 0 means that the thread was joined and its handle is used up; it must not be joined or
    // detached again. A time-out or any other error gives 1.
    return rc == 0 ? 0 : 1;
}

// A thread that is still running when its handle is released keeps this
// module mapped: one more reference, marked never to be given back, so the
// host's dlclose cannot unmap code that the thread still runs.
static void pin_this_module(void) {
    Dl_info info;
    // Any address inside this module lets dladdr find its file name. RTLD_NOLOAD then only reaches
    // the copy already in memory and never maps a new one.
    if (dladdr(reinterpret_cast<void *>(&pin_this_module), &info) == 0 || info.dli_fname == nullptr) return;
    (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void plat_thread_close(plat_thread t, int still_running) {
    if (!still_running) return; // already joined by plat_thread_wait
    // Pinned before the detach, since nobody can join the thread afterwards to learn when it has
    // left the module's code.
    pin_this_module();
    pthread_detach(static_cast<pthread_t>(t));
}

// Nothing to release: here plat_thread_close keeps the module mapped, while on Windows the thread
// gives back its own reference at this point.
void plat_thread_exit(unsigned code) { (void)code; }

// The pthread mutex lives in place inside opaque, so a plat_mutex must not be copied or moved
// while in use.
void plat_mutex_lock(plat_mutex *m) { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(m->opaque)); }
void plat_mutex_unlock(plat_mutex *m) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(m->opaque)); }
