// Windows side of the platform layer: Winsock 2.2 with select and a loopback
// UDP socket for the wake-up, _beginthreadex, module references with GetModuleHandleEx and FreeLibraryAndExitThread.
#include "platform.h"

#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

static_assert(sizeof(SRWLOCK) <= sizeof(plat_mutex), "plat_mutex holds an SRW lock");
static_assert(sizeof(SOCKET) == sizeof(plat_socket), "socket handles are pointer-sized");
static_assert(static_cast<plat_socket>(INVALID_SOCKET) == PLAT_INVALID_SOCKET, "same invalid value");

int plat_net_startup(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

int plat_net_cleanup(void) { return WSACleanup() == 0 ? 0 : -1; }

plat_socket plat_tcp_socket(void) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return static_cast<plat_socket>(s);
}

// No SO_REUSEADDR on Windows: there it would let a second socket bind a port
// that is already in use, ours or another program's, and take over its
// connections; a port whose old connections wait in TIME_WAIT binds again
// without it. SO_EXCLUSIVEADDRUSE goes further: no other socket, not even one
// that asks for SO_REUSEADDR, can bind the port while ours holds it, so no
// other local program can slip in under the plug-in and read what the game
// sends or answer in its place.
void plat_set_reuseaddr(plat_socket s) {
    BOOL one = TRUE;
    (void)setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
                     sizeof one);
}

// 127.0.0.1:port (low 16 bits), zero-filled, in network byte order.
static struct sockaddr_in loopback_address(int port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int plat_bind_loopback(plat_socket s, int port) {
    struct sockaddr_in addr = loopback_address(port);
    return bind(static_cast<SOCKET>(s), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int plat_connect_loopback(plat_socket s, int port) {
    struct sockaddr_in addr = loopback_address(port);
    return connect(static_cast<SOCKET>(s), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int plat_set_recv_timeout(plat_socket s, int ms) {
    DWORD v = static_cast<DWORD>(ms);
    return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&v), sizeof v) ==
                   0
               ? 0
               : -1;
}

// SIO_KEEPALIVE_VALS switches keep-alive on with both times (in ms); it is
// there on every Windows and under Wine. The probe count can be set only on
// Windows 10 1703 and later: elsewhere it stays at ten.
#ifndef TCP_KEEPCNT
#    define TCP_KEEPCNT 16
#endif
int plat_set_keepalive(plat_socket s, int idle_s, int interval_s, int count) {
    struct tcp_keepalive vals;
    vals.onoff = 1;
    vals.keepalivetime = static_cast<ULONG>(idle_s) * 1000u;
    vals.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000u;
    DWORD returned = 0;
    if (WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
        return -1;
    DWORD c = static_cast<DWORD>(count);
    (void)setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char *>(&c), sizeof c);
    return 0;
}

// TCP_MAXRT counts whole seconds; a part of one is rounded up.
#ifndef TCP_MAXRT
#    define TCP_MAXRT 5
#endif
int plat_set_unacked_timeout(plat_socket s, int ms) {
    DWORD seconds = static_cast<DWORD>((ms + 999) / 1000);
    return setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char *>(&seconds),
                      sizeof seconds) == 0
               ? 0
               : -1;
}

int plat_listen(plat_socket s, int backlog) { return listen(static_cast<SOCKET>(s), backlog) == 0 ? 0 : -1; }

plat_socket plat_accept(plat_socket s) {
    struct sockaddr_in peer;
    int len = sizeof peer;
    return static_cast<plat_socket>(accept(static_cast<SOCKET>(s), reinterpret_cast<struct sockaddr *>(&peer), &len));
}

static int io_result(int n) {
    if (n != SOCKET_ERROR) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? PLAT_WOULD_BLOCK : -1;
}

int plat_recv(plat_socket s, void *buf, int len) {
    return io_result(recv(static_cast<SOCKET>(s), static_cast<char *>(buf), len, 0));
}

int plat_send(plat_socket s, const void *buf, int len) {
    return io_result(send(static_cast<SOCKET>(s), static_cast<const char *>(buf), len, 0));
}

int plat_set_nonblocking(plat_socket s) {
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0 ? 0 : -1;
}

// The waker is a UDP socket on 127.0.0.1 connected to its own address: a
// datagram sent to it makes it readable for select.
int plat_waker_open(plat_waker *w) {
    SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (u == INVALID_SOCKET) return -1;
    struct sockaddr_in addr = loopback_address(0);
    int len = sizeof addr;
    if (bind(u, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(u, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0 ||
        connect(u, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        plat_set_nonblocking(static_cast<plat_socket>(u)) != 0) {
        closesocket(u);
        return -1;
    }
    w->handle = static_cast<uintptr_t>(u);
    return 0;
}

void plat_waker_signal(const plat_waker *w) {
    const char one = 1;
    (void)send(static_cast<SOCKET>(w->handle), &one, 1, 0); // a full buffer: already signalled
}

void plat_waker_drain(const plat_waker *w) {
    char buf[64];
    while (recv(static_cast<SOCKET>(w->handle), buf, sizeof buf, 0) > 0) {}
}

void plat_waker_close(plat_waker *w) {
    if (w->handle == PLAT_WAKER_NONE_HANDLE) return;
    closesocket(static_cast<SOCKET>(w->handle));
    w->handle = PLAT_WAKER_NONE_HANDLE;
}

int plat_wait(plat_socket s, int want, const plat_waker *w, int timeout_ms) {
    const bool want_write = (want & PLAT_WRITABLE) != 0;
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (want & PLAT_READABLE) FD_SET((SOCKET)s, &readable);
    FD_SET((SOCKET)s, &failed);
    FD_SET((SOCKET)w->handle, &readable);
    if (want_write) FD_SET((SOCKET)s, &writable);
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    // The first argument is ignored by Winsock.
    int rc = select(0, &readable, want_write ? &writable : nullptr, &failed, timeout_ms < 0 ? nullptr : &tv);
    if (rc == SOCKET_ERROR) return -1;
    int mask = 0;
    const int failure = FD_ISSET((SOCKET)s, &failed) != 0;
    if ((want & PLAT_READABLE) && (failure || FD_ISSET((SOCKET)s, &readable))) mask |= PLAT_READABLE;
    if (want_write && (failure || FD_ISSET((SOCKET)s, &writable))) mask |= PLAT_WRITABLE;
    if (FD_ISSET((SOCKET)w->handle, &readable)) mask |= PLAT_WOKEN;
    return mask;
}

void plat_close(plat_socket s) {
    if (s == PLAT_INVALID_SOCKET) return;
    shutdown(static_cast<SOCKET>(s), SD_BOTH);
    closesocket(static_cast<SOCKET>(s));
}

void plat_wake(plat_socket s) { plat_close(s); }

void plat_sleep_ms(int ms) { Sleep(static_cast<DWORD>(ms)); }

uintptr_t plat_thread_self(void) { return static_cast<uintptr_t>(GetCurrentThreadId()); }

int64_t plat_now_ms(void) { return static_cast<int64_t>(GetTickCount64()); }

// The new thread holds a reference on this module from here until it ends:
// taken by the creating thread, so it exists before the thread runs a single
// instruction, and released by the thread itself in plat_thread_exit.
int plat_thread_start(plat_thread_fn fn, void *arg, plat_thread *out) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            static_cast<LPCWSTR>(reinterpret_cast<void *>(&plat_thread_start)), &self))
        return -1;
    uintptr_t h = _beginthreadex(nullptr, 0, fn, arg, 0, nullptr);
    if (h == 0) {
        FreeLibrary(self);
        return -1;
    }
    *out = static_cast<plat_thread>(h);
    return 0;
}

int plat_thread_wait(plat_thread t, int timeout_ms) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(t), static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0 ? 0 : 1;
}

void plat_thread_close(plat_thread t, int still_running) {
    (void)still_running; // the thread holds its own module reference
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

void plat_thread_exit(unsigned code) {
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(reinterpret_cast<void *>(&plat_thread_exit)), &self))
        FreeLibraryAndExitThread(self, code); // does not return
}

void plat_mutex_lock(plat_mutex *m) { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(m->opaque)); }
void plat_mutex_unlock(plat_mutex *m) { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(m->opaque)); }
