// Shared by the hardening and soak programs (native and, cross-built, under
// Wine): the check runner, the plug-in loaded as the voice client loads it,
// memory figures of the process, a watchdog and a few socket helpers that
// the WebSocket client lacks.
#ifndef QEM_TESTS_HARDENING_HARNESS_H
#define QEM_TESTS_HARDENING_HARNESS_H

#include "host/check.h"
#include "hostkit/plugin_module.h"
#include "hostkit/ws_client.h"
#include "support/host_recorder.h"

#include <string>
#include <vector>

namespace harness {

const int kPort = 17814;

extern std::string module_path;

long long now_ms();

// The plug-in, loaded from module_path with the recorder reset and handed
// the recording table; init unless asked not to. Shut down when due and
// unloaded when it goes.
struct Loaded : HostedPlugin {
    bool ok = false; // loaded
    explicit Loaded(bool init = true);
    bool init() { return hosted_init(this); }
    void shutdown() { hosted_shutdown(this); }
    ~Loaded() { hosted_close(this); }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

// Resident and peak resident memory of this process in KiB (VmRSS and VmHWM;
// on Windows the working set and its peak). 0 when unknown.
struct Memory {
    long long rss_kb = 0, peak_kb = 0;
};
Memory memory();

// True in builds whose memory figures say little about the plug-in
// (AddressSanitizer's quarantine, ThreadSanitizer's shadow).
bool sanitized_build();

// Ends the process with a message if it is still running after `seconds`:
// no run may hang CI.
void start_watchdog(int seconds);

// Small frames go out at once (no Nagle delay), as browsers send them.
void set_nodelay(plat_socket s);

// Connects a client with TCP_NODELAY and the receive time-out.
bool connect_client(WsClient &c, int timeout_ms = 60000);

// The client's socket is reset on close instead of closed in order (an
// abortive close: RST, no TIME_WAIT).
void set_abortive_close(plat_socket s);

// Waits until the server ends the connection, in order or with a reset:
// true; false when it still stands after the client's receive time-out.
bool closed_by_server(WsClient &c);

// Connects to 127.0.0.1-like address `a.b.c.d`:port. true when accepted.
bool connect_ipv4(const char *address, int port);

// Describes calls, one per line, for failure messages.
std::string describe(const std::vector<HostCall> &calls, size_t max = 12);

// Texts one per line, for failure messages that compare lists of them.
std::string lines(const std::vector<std::string> &texts);

} // namespace harness

// The text frames that client `c` receives up to its next pong, against the
// expected ones. There may be none: the trailing comma gives the list its
// argument either way.
#define CHECK_TEXTS(...) CHECK_TEXTS_(__VA_ARGS__, )
#define CHECK_TEXTS_(c, ...)                                                                   \
    do {                                                                                       \
        std::vector<std::string> got_;                                                         \
        CHECK(ws_texts_until_pong((c), &got_));                                                \
        CHECK_EQ_STR(harness::lines(got_), harness::lines(std::vector<std::string>{__VA_ARGS__})); \
    } while (0)

#endif
