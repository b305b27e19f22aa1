// Windows side of the tools' platform layer (also under Wine).
#include "platform_tools.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <vector>

int plat_stdin_read(void *buf, int len) {
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, (DWORD)len, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return (int)got;
}

int plat_stdout_terminal(void) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return 0;
    // The escape sequences need Windows 10 or later.
    if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return 0;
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
static BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (g_on_interrupt) g_on_interrupt();
        return TRUE;
    }
    return FALSE;
}

void plat_catch_interrupts(void (*fn)(void)) {
    g_on_interrupt = fn;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int plat_tcp_established(int port) {
    ULONG size = 0;
    if (GetTcpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return -1;
    std::vector<unsigned char> buf(size);
    MIB_TCPTABLE *table = reinterpret_cast<MIB_TCPTABLE *>(buf.data());
    if (GetTcpTable(table, &size, FALSE) != NO_ERROR) return -1;
    int n = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW &r = table->table[i];
        if (r.dwState == MIB_TCP_STATE_ESTAB && r.dwLocalAddr == htonl(INADDR_LOOPBACK) &&
            ntohs((u_short)r.dwLocalPort) == port)
            ++n;
    }
    return n;
}

const char *plat_library_suffix(void) { return ".dll"; }

int plat_program_path(char *buf, int n) {
    if (n < 2) return -1;
    DWORD len = GetModuleFileNameA(nullptr, buf, (DWORD)n);
    if (len == 0 || len >= (DWORD)n) return -1; // unknown, or cut short
    buf[len] = '\0';
    return (int)len;
}

// The volume and file index of an existing file; false when it cannot be
// opened.
static bool file_id(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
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
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
                   ia.nFileIndexLow == ib.nFileIndexLow
               ? 1
               : 0;
}

int plat_create_beside(const char *path, char *out, int n) {
    for (int i = 0; i < 100; ++i) {
        int len = snprintf(out, (size_t)n, "%s.%lu-%d.tmp", path, (unsigned long)GetCurrentProcessId(), i);
        if (len < 0 || len >= n) return -1;
        HANDLE h = CreateFileA(out, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return 0;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    }
    return -1;
}

int plat_replace_file(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
