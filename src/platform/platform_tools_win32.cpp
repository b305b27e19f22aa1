// Windows side of the tools' platform layer (also under Wine).
#include "platform_tools.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <string.h>

#include <vector>

// Gives the host programs the same helpers through the Win32 console, file and IP helper calls,
// with a closed input pipe read as the end of input. Both TCP queries take a snapshot with
// tcp_table and filter its rows, the caller owning the memory. Console events reach the callback
// through g_on_interrupt, the one variable shared between calls. plat_same_file compares what
// file_id reads from each path, and plat_create_beside with plat_replace_file serve to replace a
// file.
int plat_stdin_read(void *buf, int len) {
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(len), &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<int>(got);
}

int plat_stdout_terminal(void) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Fails when the output is a file or a pipe, so redirected output gives 0 and its mode is left
    // alone.
    if (!GetConsoleMode(out, &mode)) return 0;
    // The escape sequences need Windows 10 or later.
    if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return 0;
    // Set only once escape sequences are accepted. It belongs to the console, not to this process
    // alone.
    SetConsoleOutputCP(CP_UTF8);
    return 1;
}

int plat_terminal_size(int *rows, int *cols) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return -1;
    *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    *cols = info.srWindow.Right - info.srWindow.Left + 1;
    return 0;
}

static void (*g_on_interrupt)(void) = nullptr;
// Windows calls this on a thread of its own, so the callback runs beside the main program. TRUE
// keeps the default handler from ending the process on Ctrl-C or Ctrl-Break; after a close event
// the process ends all the same.
static BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (g_on_interrupt) g_on_interrupt();
        return TRUE;
    }
    return FALSE;
}

void plat_catch_interrupts(void (*fn)(void)) {
    // Stored before the handler is registered, so the first event already finds it.
    g_on_interrupt = fn;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The system's IPv4 TCP table into buf; null when it cannot be read.
static const MIB_TCPTABLE *tcp_table(std::vector<unsigned char> &buf) {
    ULONG size = 0;
    // With no buffer the call fails and only writes the size needed, so its result is not looked
    // at.
    GetTcpTable(nullptr, &size, FALSE);
    buf.resize(size + 4096); // room for rows that come in between
    size = static_cast<ULONG>(buf.size());
    // The table lies inside buf, so the returned pointer is valid only while the caller keeps buf
    // alive and does not resize it.
    MIB_TCPTABLE *table = reinterpret_cast<MIB_TCPTABLE *>(buf.data());
    return GetTcpTable(table, &size, FALSE) == NO_ERROR ? table : nullptr;
}

int plat_tcp_established(int port, uint64_t *peers, int max) {
    std::vector<unsigned char> buf;
    const MIB_TCPTABLE *table = tcp_table(buf);
    if (!table) return -1;
    int n = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW &r = table->table[i];
        // The row holds address and port in network byte order. Only the low 16 bits of
        // dwLocalPort count and the upper ones may be undefined, hence the cast before ntohs.
        if (r.dwState == MIB_TCP_STATE_ESTAB && r.dwLocalAddr == htonl(INADDR_LOOPBACK) &&
            ntohs(static_cast<u_short>(r.dwLocalPort)) == port) {
            // Rows past max are still counted, so the return value can be larger than the number
            // of entries written.
            if (n < max)
                peers[n] =
                    static_cast<uint64_t>(ntohl(r.dwRemoteAddr)) << 16 | ntohs(static_cast<u_short>(r.dwRemotePort));
            ++n;
        }
    }
    return n;
}

int plat_tcp_listening(int port, int *on_loopback, int *elsewhere) {
    *on_loopback = *elsewhere = 0;
    std::vector<unsigned char> buf;
    const MIB_TCPTABLE *table = tcp_table(buf);
    if (!table) return -1;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW &r = table->table[i];
        // This table has IPv4 rows only, so a listener on an IPv6 address appears in neither
        // counter.
        if (r.dwState != MIB_TCP_STATE_LISTEN || ntohs(static_cast<u_short>(r.dwLocalPort)) != port) continue;
        if (r.dwLocalAddr == htonl(INADDR_LOOPBACK))
            ++*on_loopback;
        else
            ++*elsewhere;
    }
    return 0;
}

int plat_process_memory(long long *rss_kb, long long *peak_kb) {
    *rss_kb = *peak_kb = 0;
    PROCESS_MEMORY_COUNTERS pmc;
    // The K32 name is exported by kernel32 itself, so psapi.dll is not needed. The sizes come in
    // bytes and are divided down to KiB.
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
    *rss_kb = static_cast<long long>(pmc.WorkingSetSize / 1024);
    *peak_kb = static_cast<long long>(pmc.PeakWorkingSetSize / 1024);
    return 0;
}

void plat_set_nodelay(plat_socket s) {
    int one = 1;
    setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

void plat_set_abortive_close(plat_socket s) {
    struct linger l;
    // Zero seconds with lingering switched on makes closesocket drop unsent data and reset the
    // connection.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
}

// Winsock reports an expired SO_RCVTIMEO as WSAETIMEDOUT, not WSAEWOULDBLOCK, so plat_recv returns
// -1 there. The code is kept per thread and has to be read before the next Winsock call.
int plat_recv_timed_out(void) { return WSAGetLastError() == WSAETIMEDOUT ? 1 : 0; }

// Like the other socket calls, this needs a successful plat_net_startup earlier in the process.
int plat_connect_ipv4(plat_socket s, const char *address, int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = inet_addr(address);
    return connect(static_cast<SOCKET>(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

const char *plat_library_suffix(void) { return ".dll"; }

int plat_program_path(char *buf, int n) {
    if (n < 2) return -1;
    // A null module means the running program, not a library in it. A path that is cut short
    // returns n itself, so a buffer of 16 takes up to 15 characters.
    DWORD len = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(n));
    if (len == 0 || len >= static_cast<DWORD>(n)) return -1; // unknown, or cut short
    buf[len] = '\0';
    return static_cast<int>(len);
}

// The volume and file index of an existing file; false when it cannot be
// opened.
static bool file_id(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
    // Access 0 asks for attributes only, so a file that another program holds open can still be
    // identified. FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened as well.
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

int plat_same_file(const char *a, const char *b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (!file_id(a, &ia) || !file_id(b, &ib)) return 0;
    // The file index is one 64-bit number in two halves and is unique only within its volume, so
    // all three values must agree.
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
                   ia.nFileIndexLow == ib.nFileIndexLow
               ? 1
               : 0;
}

int plat_create_beside(const char *path, char *out, int n) {
    for (int i = 0; i < 100; ++i) {
        int len = snprintf(out, static_cast<size_t>(n), "%s.%lu-%d.tmp", path,
                           static_cast<unsigned long>(GetCurrentProcessId()), i);
        // A name that was cut short is refused, so no file is made under a name the caller did not
        // ask for.
        if (len < 0 || len >= n) return -1;
        // CREATE_NEW fails on an existing file, so the check and the creation are one step.
        HANDLE h = CreateFileA(out, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return 0;
        }
        // These two errors mean that the name is taken, and the next number is tried; another
        // error would only repeat.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    }
    return -1;
}

int plat_replace_file(const char *from, const char *to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails and is not turned into a copy.
    // MOVEFILE_WRITE_THROUGH holds the return back until the move has reached the disk.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
