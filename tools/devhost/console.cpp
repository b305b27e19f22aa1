// The devhost's console: terminal detection and size, stdin read on a thread
// of its own (so that a scripted run ends on time while stdin stays open),
// Ctrl-C, the game client's TCP connection, and where the plug-in lies.
#include "devhost.h"

#include "platform/platform.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace devhost {

namespace {

plat_mutex g_input_lock;
std::vector<std::string> *g_input = new std::vector<std::string>();
bool g_input_eof = false;
std::atomic<int> g_interrupted{0};

// Raw reads, no C library stream: the thread may still be blocked in one
// when the program ends.
int read_stdin(char *buf, int len) {
#if defined(_WIN32)
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, (DWORD)len, &got, nullptr)) return -1;
    return (int)got;
#else
    for (;;) {
        ssize_t n = read(0, buf, (size_t)len);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
#endif
}

PLAT_THREAD_FUNC(input_thread) {
    (void)arg;
    std::string line;
    char buf[512];
    for (;;) {
        int n = read_stdin(buf, sizeof buf);
        if (n <= 0) break;
        plat_mutex_lock(&g_input_lock);
        for (int i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                g_input->push_back(line);
                line.clear();
            } else if (line.size() < 4096) {
                line += buf[i];
            }
        }
        plat_mutex_unlock(&g_input_lock);
    }
    plat_mutex_lock(&g_input_lock);
    if (!line.empty()) g_input->push_back(line);
    g_input_eof = true;
    plat_mutex_unlock(&g_input_lock);
    PLAT_THREAD_RETURN(0);
}

#if defined(_WIN32)
BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        g_interrupted = 1;
        return TRUE;
    }
    return FALSE;
}
#else
void on_signal(int) { g_interrupted = 1; }
#endif

} // namespace

bool stdout_is_terminal() {
#if defined(_WIN32)
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    // The table needs the console's escape sequences (Windows 10 and later).
    if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    SetConsoleOutputCP(CP_UTF8);
    return true;
#else
    return isatty(1) == 1;
#endif
}

bool terminal_size(int *rows, int *cols) {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
    *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    *cols = info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
    *rows = ws.ws_row;
    *cols = ws.ws_col;
#endif
    return true;
}

void input_start() {
    plat_thread t;
    if (plat_thread_start(input_thread, nullptr, &t) != 0) {
        plat_mutex_lock(&g_input_lock);
        g_input_eof = true;
        plat_mutex_unlock(&g_input_lock);
        return;
    }
    plat_thread_close(t, 1); // it ends with stdin, or with the program
}

std::vector<std::string> input_take(bool *eof) {
    plat_mutex_lock(&g_input_lock);
    std::vector<std::string> lines;
    lines.swap(*g_input);
    *eof = g_input_eof;
    plat_mutex_unlock(&g_input_lock);
    return lines;
}

void interrupts_catch() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN); // a closed stdout ends the run through ferror
#endif
}

bool interrupted() { return g_interrupted.load() != 0; }

int tcp_connections_to(int port) {
#if defined(_WIN32)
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
#else
    FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port & 0xFFFF);
    char line[512];
    int n = 0;
    while (std::fgets(line, sizeof line, f)) {
        char local[64], remote[64], st[8];
        if (std::sscanf(line, " %*[0-9]: %63s %63s %7s", local, remote, st) == 3 &&
            std::strcmp(local, want) == 0 && std::strcmp(st, "01") == 0)
            ++n;
    }
    std::fclose(f);
    return n;
#endif
}

std::string default_plugin_path() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p = n > 0 && n < MAX_PATH ? std::string(path, n) : std::string();
    size_t slash = p.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + "qem_voice.dll";
#else
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p = n > 0 ? std::string(path, (size_t)n) : std::string();
    size_t slash = p.find_last_of('/');
    return (slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1)) + "qem_voice.so";
#endif
}

} // namespace devhost
