// POSIX side of the tools' platform layer.
#include "platform_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int plat_stdin_read(void *buf, int len) {
    for (;;) {
        ssize_t n = read(0, buf, (size_t)len);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
}

int plat_stdout_terminal(void) { return isatty(1) == 1 ? 1 : 0; }

int plat_terminal_size(int *rows, int *cols) {
    struct winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return -1;
    *rows = ws.ws_row;
    *cols = ws.ws_col;
    return 0;
}

static void (*g_on_interrupt)(void) = nullptr;
static void on_signal(int) {
    if (g_on_interrupt) g_on_interrupt();
}

void plat_catch_interrupts(void (*fn)(void)) {
    g_on_interrupt = fn;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
}

int plat_tcp_established(int port) {
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", port & 0xFFFF);
    // The file is read in pieces while the kernel changes the table, so a
    // connection that is being set up can be listed twice: each is counted
    // once, by its remote end (the first 64 are told apart; more are not
    // expected on a loopback port that serves one client).
    char seen[64][64];
    int n = 0;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char local[64], remote[64], st[8];
        if (sscanf(line, " %*[0-9]: %63s %63s %7s", local, remote, st) != 3 || strcmp(local, want) != 0 ||
            strcmp(st, "01") != 0)
            continue;
        bool again = false;
        for (int i = 0; i < n && i < 64; ++i) again = again || strcmp(seen[i], remote) == 0;
        if (again) continue;
        if (n < 64) memcpy(seen[n], remote, sizeof remote);
        ++n;
    }
    fclose(f);
    return n;
}

const char *plat_library_suffix(void) { return ".so"; }

int plat_program_path(char *buf, int n) {
    if (n < 2) return -1;
    ssize_t len = readlink("/proc/self/exe", buf, (size_t)n - 1);
    if (len <= 0 || len >= n - 1) return -1; // unknown, or perhaps cut short
    buf[len] = '\0';
    return (int)len;
}

int plat_same_file(const char *a, const char *b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

int plat_create_beside(const char *path, char *out, int n) {
    for (int i = 0; i < 100; ++i) {
        int len = snprintf(out, (size_t)n, "%s.%ld-%d.tmp", path, (long)getpid(), i);
        if (len < 0 || len >= n) return -1;
        int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int plat_replace_file(const char *from, const char *to) { return rename(from, to) == 0 ? 0 : -1; }
