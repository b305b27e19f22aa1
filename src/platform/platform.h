// The platform layer: sockets, a wake-up for the server thread, the server
// thread, module pinning, a small mutex with its scoped lock and
// locale-independent number conversion. Windows (Winsock 2.2,
// _beginthreadex) and POSIX builds offer the same calls, so the units above
// carry no #ifdef of their own.
#ifndef QEM_PLATFORM_H
#define QEM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// A socket handle: the platform's pointer-sized unsigned value; all bits set
// means none.
typedef uintptr_t plat_socket;
constexpr plat_socket PLAT_INVALID_SOCKET = ~static_cast<plat_socket>(0);

// Start and release the socket library: 0 on success, -1 on failure; one
// release for each successful start.
int plat_net_startup(void);
int plat_net_cleanup(void);

// IPv4 TCP stream socket, blocking; PLAT_INVALID_SOCKET on failure.
plat_socket plat_tcp_socket(void);
// Lets the port be bound again at once after a stop (POSIX: SO_REUSEADDR).
// On Windows it sets SO_EXCLUSIVEADDRUSE instead: no other socket may bind
// the port while ours holds it (see there). The result is not needed.
void plat_set_reuseaddr(plat_socket s);
// Bind to 127.0.0.1:port (low 16 bits). 0 or -1.
int plat_bind_loopback(plat_socket s, int port);
int plat_listen(plat_socket s, int backlog);
// Blocking connect to 127.0.0.1:port, for clients (tests, tools). 0 or -1.
int plat_connect_loopback(plat_socket s, int port);
// A receive time-out for clients that must not wait for ever. 0 or -1.
int plat_set_recv_timeout(plat_socket s, int ms);
// TCP keep-alive on a connected socket: after idle_s seconds without
// traffic the system probes the peer, then every interval_s seconds; after
// `count` probes without an answer (a peer that is gone answers the first
// with a reset) the connection is ended and a pending receive fails.
// Windows fixes the count where it cannot be set (ten probes). 0, or -1
// when keep-alive could not be switched on.
int plat_set_keepalive(plat_socket s, int idle_s, int interval_s, int count);
// A bound on sent data that the peer does not acknowledge: once data has
// waited that long for its acknowledgement (a peer that is gone while output
// is pending, when keep-alive sends no probe), the connection is ended and
// a pending receive or send fails. Linux: TCP_USER_TIMEOUT, which also ends
// a connection whose peer keeps its receive window shut that long while
// output waits; Windows: TCP_MAXRT, in whole seconds. 0, or -1 when the
// system does not take it.
int plat_set_unacked_timeout(plat_socket s, int ms);
// Blocking accept; the peer's address is not kept.
plat_socket plat_accept(plat_socket s);
// Blocking receive: bytes received, 0 when the peer closed, -1 on error
// (PLAT_WOULD_BLOCK on a non-blocking socket with nothing to read).
int plat_recv(plat_socket s, void *buf, int len);
// Blocking send of up to len bytes: bytes sent or -1 (PLAT_WOULD_BLOCK on a
// non-blocking socket whose send buffer is full). Never raises SIGPIPE.
int plat_send(plat_socket s, const void *buf, int len);
// Shuts the socket down both ways, which wakes a thread blocked in accept or
// recv on it (on Linux, close alone does not), then closes it.
void plat_close(plat_socket s);
// Wakes a thread blocked in accept or recv on the socket, from another
// thread. POSIX: shuts it down both ways and leaves the descriptor open, as
// closing it there would let the process reuse its number while the other
// thread still uses it; the thread that uses the socket closes it.
// Windows: shuts it down and closes it, since closing is what wakes a
// blocked accept there. PLAT_WAKE_CLOSES tells which.
void plat_wake(plat_socket s);
#if defined(_WIN32)
constexpr bool PLAT_WAKE_CLOSES = true;
#else
constexpr bool PLAT_WAKE_CLOSES = false;
#endif
void plat_sleep_ms(int ms);
// A monotonic clock in milliseconds, for deadlines.
int64_t plat_now_ms(void);

// Non-blocking use of a connected socket, for the server thread that must
// neither wait on a peer that does not read nor stop reading while it has
// output. After plat_set_nonblocking, plat_recv and plat_send return
// PLAT_WOULD_BLOCK where they would have waited. 0 or -1.
constexpr int PLAT_WOULD_BLOCK = -2;
int plat_set_nonblocking(plat_socket s);

// A wake-up that one thread signals and another waits on together with a
// socket (plat_wait). POSIX: an eventfd; Windows: a loopback UDP socket
// connected to itself, which select can wait on (it works the same under
// Wine). Signalling costs a system call; a signal that is not yet drained
// keeps the waker signalled, and several signals are drained at once.
typedef struct plat_waker {
    uintptr_t handle;
} plat_waker;
constexpr uintptr_t PLAT_WAKER_NONE_HANDLE = ~static_cast<uintptr_t>(0);
constexpr plat_waker PLAT_WAKER_NONE = {PLAT_WAKER_NONE_HANDLE};
// 0 with *w made, or -1.
int plat_waker_open(plat_waker *w);
// Any thread, while the waker is open.
void plat_waker_signal(const plat_waker *w);
// Takes every signal made so far; the waiting thread only.
void plat_waker_drain(const plat_waker *w);
// Closes it; only by the thread that waits on it, once no other thread can
// signal it any more.
void plat_waker_close(plat_waker *w);

// Waits until the socket can be read (or has closed or failed), when `want`
// holds PLAT_READABLE, or can be written (or has failed), when it holds
// PLAT_WRITABLE, or the waker is signalled, at most timeout_ms (-1: no
// limit). A mask of PLAT_READABLE, PLAT_WRITABLE and PLAT_WOKEN; 0 when the
// time ran out; -1 when the wait itself failed. A wait for writing alone
// does not end because bytes arrived: a thread that must not read yet
// sleeps until its output moves.
constexpr int PLAT_READABLE = 1;
constexpr int PLAT_WRITABLE = 2;
constexpr int PLAT_WOKEN = 4;
int plat_wait(plat_socket s, int want, const plat_waker *w, int timeout_ms);

// The server thread. The body is declared with PLAT_THREAD_FUNC and must end
// with PLAT_THREAD_RETURN: on Windows the thread holds a reference on this
// module from its creation until it ends (released there with
// FreeLibraryAndExitThread), so a thread that outlives a stop never runs
// unmapped code. Both stay macros: they write the function's own
// declaration and return, which differ by system.
typedef uintptr_t plat_thread;
#if defined(_WIN32)
#    define PLAT_THREAD_FUNC(name) unsigned __stdcall name(void *arg) // NOLINT(bugprone-macro-parentheses)
#    define PLAT_THREAD_RETURN(code)                       \
        do {                                               \
            plat_thread_exit(static_cast<unsigned>(code)); \
            return (code);                                 \
        } while (0)
typedef unsigned(__stdcall *plat_thread_fn)(void *);
#else
#    define PLAT_THREAD_FUNC(name) void *name(void *arg) // NOLINT(bugprone-macro-parentheses)
#    define PLAT_THREAD_RETURN(code)                       \
        do {                                               \
            plat_thread_exit(static_cast<unsigned>(code)); \
            return nullptr;                                \
        } while (0)
typedef void *(*plat_thread_fn)(void *);
#endif

// The calling thread's identity: distinct for threads that run at the same
// time.
uintptr_t plat_thread_self(void);
// Creates a thread running fn(arg) at once. 0 on success (handle in *out),
// -1 on failure.
int plat_thread_start(plat_thread_fn fn, void *arg, plat_thread *out);
// Waits for the thread to end, at most timeout_ms. 0 when it ended, 1 when
// the wait ran out.
int plat_thread_wait(plat_thread t, int timeout_ms);
// Releases the handle. `still_running` is the result of plat_thread_wait: a thread
// still running keeps this module mapped until it ends (on POSIX the module
// is pinned for the rest of the process).
void plat_thread_close(plat_thread t, int still_running);
// Called by PLAT_THREAD_RETURN only.
void plat_thread_exit(unsigned code);

// A mutex that needs no set-up: a zero-filled plat_mutex is unlocked.
// Hold it only for short stretches, never across a host call.
typedef struct plat_mutex {
    alignas(8) unsigned char opaque[64];
} plat_mutex;
void plat_mutex_lock(plat_mutex *m);
void plat_mutex_unlock(plat_mutex *m);

// Holds a plat_mutex from here to the end of the scope, or to unlock():
// every return path releases it.
class plat_scoped_lock {
  public:
    explicit plat_scoped_lock(plat_mutex *m) : m_(m) { plat_mutex_lock(m_); }
    ~plat_scoped_lock() { unlock(); }
    // Releases it before the scope ends; once only has an effect.
    void unlock() {
        if (m_ != nullptr) plat_mutex_unlock(m_);
        m_ = nullptr;
    }
    plat_scoped_lock(const plat_scoped_lock &) = delete;
    plat_scoped_lock &operator=(const plat_scoped_lock &) = delete;

  private:
    plat_mutex *m_;
};

#endif
