// POSIX side of the tools' platform layer.
#include "platform_tools.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives the host programs their console, file and socket helpers, working on raw descriptors and
// on the text files under /proc. Both TCP queries run each_tcp_row over a kernel table and hand it
// a row function with a struct that collects the matches. The signal handler reaches its callback
// through g_on_interrupt, the one variable shared between calls. For replacing a file,
// plat_create_beside makes the temporary name and plat_replace_file moves it into place.
int plat_stdin_read(void *buf, int len) {
    for (;;) {
        ssize_t n = read(0, buf, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int plat_stdout_terminal(void) { return isatty(1) == 1 ? 1 : 0; }

int plat_terminal_size(int *rows, int *cols) {
    struct winsize ws;
    // Some terminals answer with a size of zero; that counts as unknown, and the outputs stay
    // untouched.
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return -1;
    *rows = ws.ws_row;
    *cols = ws.ws_col;
    return 0;
}

static void (*g_on_interrupt)(void) = nullptr;
// Runs in signal context, possibly in the middle of another library call, so the callback may do
// only what is async-signal-safe, such as setting a flag.
static void on_signal(int) {
    if (g_on_interrupt) g_on_interrupt();
}

void plat_catch_interrupts(void (*fn)(void)) {
    // Stored before the handlers are installed, so the first signal already finds it.
    g_on_interrupt = fn;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
}

// Calls row(local, remote, state, ctx) for every row of a /proc/net/tcp
// style table (addresses as "0100007F:1BEE", the state as a number). -1
// when the file cannot be read.
static int each_tcp_row(const char *path, void (*row)(const char *, const char *, unsigned, void *), void *ctx) {
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char local[64], remote[64];
        unsigned state;
        // The table's heading does not begin with a digit, so it gives no match and is skipped.
        // The state is hexadecimal: "0A" becomes 10, which is TCP_LISTEN. The widths of 63 leave
        // room for the terminator.
        if (sscanf(line, " %*[0-9]: %63s %63s %x", local, remote, &state) == 3) row(local, remote, state, ctx);
    }
    fclose(f);
    return 0;
}

// The states are the kernel's, TCP_ESTABLISHED and TCP_LISTEN of <netinet/tcp.h>.

// The local end 127.0.0.1:port as the table writes it.
static void loopback_address(int port, char *out, size_t n) { snprintf(out, n, "0100007F:%04X", port & 0xFFFF); }

struct Established {
    char want[32];
    // The file is read in pieces while the kernel changes the table, so a
    // connection that is being set up can be listed twice: each is counted
    // once, by its remote end (the first 64 are told apart; more are not
    // expected on a loopback port that serves one client).
    uint64_t seen[64];
    // Distinct remote ends counted so far. It can pass 64, the size of seen, so every access to
    // seen checks both limits.
    int n;
};

// "0100007F:D431" as address << 16 | port.
static uint64_t remote_end(const char *remote) {
    // "0100007F:D431" gives address 0x0100007F and port 54321, joined as 0x0100007FD431. The
    // address keeps the table's byte order, so the value serves to compare ends, not to print
    // them.
    char *colon = nullptr;
    const uint64_t address = strtoull(remote, &colon, 16);
    const uint64_t port = colon && *colon == ':' ? strtoull(colon + 1, nullptr, 16) : 0;
    return address << 16 | (port & 0xFFFF);
}

static void count_established(const char *local, const char *remote, unsigned state, void *ctx) {
    Established *e = static_cast<Established *>(ctx);
    if (state != TCP_ESTABLISHED || strcmp(local, e->want) != 0) return;
    const uint64_t end = remote_end(remote);
    for (int i = 0; i < e->n && i < 64; ++i)
        if (e->seen[i] == end) return;
    if (e->n < 64) e->seen[e->n] = end;
    ++e->n;
}

int plat_tcp_established(int port, uint64_t *peers, int max) {
    Established e;
    // For port 7150 this is "0100007F:1BEE": the address is in network byte order but printed as a
    // little-endian number, the port as plain hexadecimal.
    loopback_address(port, e.want, sizeof e.want);
    e.n = 0;
    if (each_tcp_row("/proc/net/tcp", count_established, &e) != 0) return -1;
    // The return value is the full count and can be larger than the number of entries written to
    // peers.
    for (int i = 0; i < e.n && i < 64 && i < max; ++i) peers[i] = e.seen[i];
    return e.n;
}

// Collects over both tables: want matches the IPv4 loopback text, port matches rows of either
// family.
struct Listening {
    char want[32];
    int port, on_loopback, elsewhere;
};

static void count_listening(const char *local, const char *, unsigned state, void *ctx) {
    Listening *l = static_cast<Listening *>(ctx);
    const char *colon = strrchr(local, ':');
    if (state != TCP_LISTEN || !colon || strtol(colon + 1, nullptr, 16) != l->port) return;
    // An IPv6 address has 32 digits and never equals want, so a listener on ::1 counts as
    // elsewhere, as does one on 0.0.0.0.
    if (strcmp(local, l->want) == 0)
        ++l->on_loopback;
    else
        ++l->elsewhere;
}

int plat_tcp_listening(int port, int *on_loopback, int *elsewhere) {
    Listening l;
    loopback_address(port, l.want, sizeof l.want);
    l.port = port;
    l.on_loopback = l.elsewhere = 0;
    // Both tables add to the same counters. One readable table is enough, as a system without IPv6
    // has no tcp6 file.
    const int v4 = each_tcp_row("/proc/net/tcp", count_listening, &l);
    const int v6 = each_tcp_row("/proc/net/tcp6", count_listening, &l);
    *on_loopback = l.on_loopback;
    *elsewhere = l.elsewhere;
    return v4 == 0 || v6 == 0 ? 0 : -1;
}

int plat_process_memory(long long *rss_kb, long long *peak_kb) {
    *rss_kb = *peak_kb = 0;
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        long long v = 0;
        // The blank in the pattern matches the tab and the padding before the number.
        if (sscanf(line, "VmRSS: %lld kB", &v) == 1) *rss_kb = v;
        if (sscanf(line, "VmHWM: %lld kB", &v) == 1) *peak_kb = v;
    }
    fclose(f);
    return 0;
}

void plat_set_nodelay(plat_socket s) {
    int one = 1;
    setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void plat_set_abortive_close(plat_socket s) {
    struct linger l;
    // Both fields matter: lingering switched on with a time of zero makes close drop unsent data
    // and reset the connection.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Looks at errno, so it has to be asked before another call changes it.
int plat_recv_timed_out(void) { return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : 0; }

int plat_connect_ipv4(plat_socket s, const char *address, int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    // inet_addr already returns network byte order, so only the port is converted.
    a.sin_addr.s_addr = inet_addr(address);
    return connect(static_cast<int>(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

const char *plat_library_suffix(void) { return ".so"; }

int plat_program_path(char *buf, int n) {
    if (n < 2) return -1;
    // readlink adds no terminator and cuts silently, so one byte is kept free and a result that
    // fills the rest is refused. A buffer of 16 takes paths of up to 14 characters.
    ssize_t len = readlink("/proc/self/exe", buf, static_cast<size_t>(n) - 1);
    if (len <= 0 || len >= n - 1) return -1; // unknown, or perhaps cut short
    buf[len] = '\0';
    return static_cast<int>(len);
}

int plat_same_file(const char *a, const char *b) {
    struct stat sa, sb;
    // stat follows symbolic links, so a link and its target compare as equal.
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

int plat_create_beside(const char *path, char *out, int n) {
    for (int i = 0; i < 100; ++i) {
        // For "a.cfg" in process 1234 the first try is "a.cfg.1234-0.tmp", the next
        // "a.cfg.1234-1.tmp". A name that does not fit ends the search, as a cut one could lie
        // elsewhere.
        int len = snprintf(out, static_cast<size_t>(n), "%s.%ld-%d.tmp", path, static_cast<long>(getpid()), i);
        if (len < 0 || len >= n) return -1;
        // O_EXCL makes the check and the creation one step, so two programs cannot both get the
        // name.
        int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        // Only a taken name is worth another number; a missing directory or a lack of rights would
        // fail again.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// rename works only within one file system, which is why the temporary file is made in the
// target's directory.
int plat_replace_file(const char *from, const char *to) { return rename(from, to) == 0 ? 0 : -1; }
