// bench_server: the WebSocket server over loopback, driven by a load client
// of ours (raw sockets, masked frames as a game client sends them), against
// two peers in the same run.
// - Servers: the plug-in (qem_voice.so loaded through its exports, a counting
//   host table, a voice session; port 17814, waited for up to a minute when
//   taken); Boost.Beast (synchronous, one thread; 27901) and websocketpp
//   (asio, one thread; 27902), which run the plug-in's own
//   voice_process_message on the same table, NUL-terminated in place.
// - Payloads: an audioFilter message (55 bytes) and position updates with 1,
//   16, 64 and 256 nearby players, with numbers as a game writes them
//   ("position/N": 32-bit floats through JSON.stringify, mostly 16 or 17
//   digits; 400 bytes to 40 KB) and in the short form ("short/N": two
//   decimals; 287 bytes to 27 KB).
// - Throughput: N frames back to back, then a ping, answered only after
//   every frame before it; median of 5 runs. Latency: one message and a ping
//   in one write, p50 and p99 to the pong. Loss: ten unpaced streams of
//   100,000 updates, each fully handled. Memory (--memory, in the default
//   run too): peak resident size of a host serving 256-player updates,
//   against the same host without the plug-in.
// - Goals, in the table with the ratios: with game numbers at 16, 64 and 256
//   players messages per second at least 1.3x Beast's and p50 latency at
//   most Beast's; messages per second at least 1.0x both peers' for every
//   payload, p50 latency no worse than Beast's, no loss, at most 2 MB
//   resident. --csv FILE feeds bench/plot_server.py.
// - Run: build/native/bin/bench_server [--quick] [--csv FILE] [--plugin PATH]
//   (or tools/bench.sh).
#include "voice.h"

#include "audio_filter.h"
#include "bench_common.h"
#include "hostkit/plugin_module.h"
#include "hostkit/ws_client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if QEM_BENCH_BEAST
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#endif
#if QEM_BENCH_WEBSOCKETPP
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>
#endif

#ifndef QEM_PLUGIN_PATH
#define QEM_PLUGIN_PATH "qem_voice.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const int kPluginPort = 17814;
const int kBeastPort = 27901;
const int kWebsocketppPort = 27902;

// ---------------------------------------------------------------------------
// The load client: the host toolkit's WebSocket client, each frame masked with
// a key of its own.

std::string frame(int opcode, const std::string &payload, uint32_t key) {
    return ws_masked_frame(opcode, payload, key);
}

const int kReadTimeoutMs = 30000; // no read waits for ever

// Connects and upgrades.
bool open_client(WsClient &c, int port) { return c.connect(port, kReadTimeoutMs) && c.handshake(); }

// The pong to an empty ping.
bool pong(WsClient &c) {
    int op = 0;
    std::string payload;
    return c.recv_frame(&op, &payload) && op == 0xA && payload.empty();
}

// ---------------------------------------------------------------------------
// The peers, each on a thread of its own for the rest of the process.

TS3Functions g_table;

void handle(const char *text) { voice_process_message(text); }

#if QEM_BENCH_BEAST
namespace beast = boost::beast;
namespace net = boost::asio;

void beast_server(int port, std::atomic<int> *ready) {
    net::io_context ioc(1);
    net::ip::tcp::acceptor acceptor(ioc);
    beast::error_code ec;
    const net::ip::tcp::endpoint at(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(1, ec);
    ready->store(ec ? -1 : 1);
    if (ec) return;
    for (;;) {
        net::ip::tcp::socket socket(ioc);
        acceptor.accept(socket, ec);
        if (ec) continue;
        beast::websocket::stream<net::ip::tcp::socket> ws(std::move(socket));
        ws.accept(ec);
        if (ec) continue;
        beast::flat_buffer buffer;
        buffer.reserve(65536 + 1);
        for (;;) {
            ws.read(buffer, ec);
            if (ec) break;
            // The NUL goes into the byte after the message, which the buffer
            // holds already (no copy).
            const size_t n = buffer.size();
            buffer.prepare(1);
            char *text = static_cast<char *>(buffer.data().data());
            text[n] = '\0';
            handle(text);
            buffer.consume(n);
        }
    }
}
#endif

#if QEM_BENCH_WEBSOCKETPP
using WsppServer = websocketpp::server<websocketpp::config::asio>;

void websocketpp_server(int port, std::atomic<int> *ready) {
    static WsppServer server; // lives until the process ends
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    websocketpp::lib::error_code ec;
    server.init_asio(ec);
    if (!ec) {
        server.set_reuse_addr(true);
        // The payload is a std::string: c_str() is NUL-terminated.
        server.set_message_handler(
            [](websocketpp::connection_hdl, WsppServer::message_ptr msg) { handle(msg->get_payload().c_str()); });
        server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                     static_cast<unsigned short>(port)),
                      ec);
    }
    if (!ec) server.start_accept(ec);
    ready->store(ec ? -1 : 1);
    if (ec) return;
    server.run();
}
#endif

template <class F> bool start_peer(F body, int port) {
    static std::atomic<int> ready[2];
    std::atomic<int> *r = &ready[port == kBeastPort ? 0 : 1];
    r->store(0);
    std::thread(body, port, r).detach();
    for (int i = 0; i < 500 && r->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return r->load() == 1;
}

// ---------------------------------------------------------------------------
// The plug-in, loaded by file.

// Loads the plug-in and starts it with a voice session on the counting
// table. The port is fixed: while another program (a test) holds it, init
// is tried again for up to a minute.
bool plugin_start(HostedPlugin *p, const std::string &path, std::string *why) {
    if (!hosted_open(p, path, g_table, "bench-plugin-id", why)) return false;
    for (int attempt = 0; attempt < 30 && !hosted_init(p); ++attempt) {
        hosted_shutdown(p);
        if (attempt == 0) std::fprintf(stderr, "bench_server: port %d is busy, waiting for it\n", kPluginPort);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (!p->inited) {
        *why = "port 17814 stayed busy";
        return false;
    }
    p->m.onConnectStatusChangeEvent(1, TS3_STATUS_CONNECTION_ESTABLISHED, 0);
    return true;
}

// ---------------------------------------------------------------------------
// Measurements.

struct Payload {
    std::string name;
    int players; // -1: the audioFilter message
    const char *numbers; // "game", "short", or "-" for audioFilter
    std::string text;
    int messages; // per throughput run
    int rounds;   // latency rounds
};

std::vector<Payload> payloads(bool quick) {
    std::vector<Payload> p;
    const int scale = quick ? 10 : 1;
    p.push_back({"audioFilter", -1, "-", bench::audio_filter_message(), 200000 / scale, 20000 / scale});
    const int players[] = {1, 16, 64, 256};
    const int messages[] = {100000, 20000, 6000, 1500};
    const int rounds[] = {20000, 10000, 4000, 2000};
    for (bench::Numbers numbers : {bench::Numbers::Game, bench::Numbers::Short})
        for (int i = 0; i < 4; ++i)
            p.push_back({std::string(numbers == bench::Numbers::Game ? "position/" : "short/") +
                             std::to_string(players[i]),
                         players[i], bench::numbers_name(numbers), bench::position_message(players[i], numbers),
                         messages[i] / scale, rounds[i] / scale});
    return p;
}

struct Result {
    double rate = 0;           // messages per second, median
    double p50 = 0, p99 = 0;   // handling latency, microseconds
    bool ok = true;            // every message counted, no connection failed
    std::string note;
};

unsigned long long listener_calls() { return bench::counters().listener.load(std::memory_order_relaxed); }

// One throughput run: n frames, a ping, the pong. Messages per second, or a
// negative value when the connection failed or messages were lost.
double stream_once(int port, const std::string &stream, int n, bool counted, std::string *why) {
    WsClient c;
    if (!open_client(c, port)) {
        *why = "connection or handshake failed";
        return -1;
    }
    const std::string ping = frame(0x9, "", 0x01020304);
    const unsigned long long before = listener_calls();
    const Clock::time_point t0 = Clock::now();
    if (!c.send_raw(stream) || !c.send_raw(ping) || !pong(c)) {
        *why = "the stream broke off";
        return -1;
    }
    const double s = seconds_since(t0);
    if (counted && listener_calls() - before != static_cast<unsigned long long>(n)) {
        *why = "lost messages: " + std::to_string(static_cast<unsigned long long>(n) - (listener_calls() - before));
        return -1;
    }
    return n / s;
}

// N copies of the message, each with its own masking key.
std::string message_stream(const Payload &p) {
    std::string stream;
    stream.reserve((p.text.size() + 14) * static_cast<size_t>(p.messages));
    for (int i = 0; i < p.messages; ++i) stream += frame(0x1, p.text, 0x9E3779B9u * static_cast<uint32_t>(i + 1));
    return stream;
}

// `rounds` latency rounds on one connection: a message and a ping in one
// write, until the pong; the times in microseconds go to `us`.
bool latency_rounds(int port, const Payload &p, int rounds, std::vector<double> *us, std::string *why) {
    WsClient c;
    if (!open_client(c, port)) {
        *why = "connection or handshake failed";
        return false;
    }
    const std::string round = frame(0x1, p.text, 0x5bd1e995) + frame(0x9, "", 0x01020304);
    for (int i = 0; i < rounds + 20; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (!c.send_raw(round) || !pong(c)) {
            *why = "the latency rounds broke off";
            return false;
        }
        if (i >= 20) us->push_back(seconds_since(t0) * 1e6); // the first 20 warm up
    }
    return true;
}

// Ten unpaced streams of 100,000 one-player position updates, each on a
// connection of its own.
struct StreamCheck {
    int streams = 0, failed = 0;
    unsigned long long sent = 0, lost = 0;
    double seconds = 0;
};

StreamCheck stream_check(int port, int streams, int messages) {
    StreamCheck s;
    const std::string text = bench::position_message(1);
    std::string stream;
    stream.reserve((text.size() + 14) * static_cast<size_t>(messages));
    for (int i = 0; i < messages; ++i) stream += frame(0x1, text, 0x85ebca6bu * static_cast<uint32_t>(i + 7));
    const std::string ping = frame(0x9, "", 0x01020304);
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < streams; ++k) {
        ++s.streams;
        s.sent += static_cast<unsigned long long>(messages);
        WsClient c;
        const unsigned long long before = listener_calls();
        if (!open_client(c, port) || !c.send_raw(stream) ||
            !c.send_raw(ping) || !pong(c)) {
            ++s.failed;
        }
        const unsigned long long got = listener_calls() - before;
        s.lost += got < static_cast<unsigned long long>(messages) ? messages - got : 0;
    }
    s.seconds = seconds_since(t0);
    return s;
}

// ---------------------------------------------------------------------------
// Memory: a host process with and without the plug-in.

long vm_kb(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n);
    std::fclose(f);
    return kb;
}

// The child: loads the plug-in when a path is given, says "ready", waits
// for its stdin to close (the parent streams meanwhile), then prints its
// peak resident size in KB.
int host_child(const char *plugin) {
    HostedPlugin p;
    if (plugin != nullptr) {
        std::string why;
        if (!plugin_start(&p, plugin, &why)) {
            std::printf("failed %s\n", why.c_str());
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    const long hwm = vm_kb("VmHWM:");
    hosted_close(&p);
    std::printf("%ld\n", hwm);
    std::fflush(stdout);
    return 0;
}

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
};

Child spawn(const std::vector<std::string> &args) {
    Child c;
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        ::close(to[1]);
        ::close(from[0]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = from[0];
    return c;
}

std::string read_line(int fd) {
    std::string s;
    char c;
    while (s.size() < 256 && ::read(fd, &c, 1) == 1 && c != '\n') s += c;
    return s;
}

// Peak resident KB of the host with the plug-in serving `messages` 256-player
// updates, and of the same host without the plug-in; -1 on failure.
void memory_check(const std::string &plugin, long *with_kb, long *without_kb, std::string *why) {
    *with_kb = *without_kb = -1;
    Child w = spawn({"bench_server", "--host-child", plugin});
    const std::string ready = read_line(w.out);
    if (ready == "ready") {
        const std::string text = bench::position_message(256);
        WsClient c;
        bool ok = open_client(c, kPluginPort);
        std::string stream;
        for (int i = 0; i < 50; ++i) stream += frame(0x1, text, 0x27d4eb2du * static_cast<uint32_t>(i + 1));
        const std::string ping = frame(0x9, "", 0x01020304);
        for (int k = 0; ok && k < 40; ++k) ok = c.send_raw(stream); // 2,000 updates
        ok = ok && c.send_raw(ping) && pong(c);
        c.close();
        if (!ok) *why = "the stream to the host child broke off";
    } else {
        *why = "the host child did not start: " + ready;
    }
    ::close(w.in);
    const std::string hwm = read_line(w.out);
    ::close(w.out);
    waitpid(w.pid, nullptr, 0);
    if (ready == "ready" && why->empty()) *with_kb = std::atol(hwm.c_str());

    Child wo = spawn({"bench_server", "--host-child"});
    const std::string ready2 = read_line(wo.out);
    ::close(wo.in);
    const std::string hwm2 = read_line(wo.out);
    ::close(wo.out);
    waitpid(wo.pid, nullptr, 0);
    if (ready2 == "ready") *without_kb = std::atol(hwm2.c_str());
}

// ---------------------------------------------------------------------------
// The run.

struct ServerRow {
    std::string name;
    int port;
    bool available = false;
    std::string why;
    std::vector<Result> results; // per payload
    StreamCheck streams;
};

const char *yes(bool b) { return b ? "yes" : "NO"; }

} // namespace

int main(int argc, char **argv) {
    g_table = bench::counting_table();
    bool quick = false;
    bool memory_only = false;
    std::string csv, plugin_path = QEM_PLUGIN_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--host-child") return host_child(i + 1 < argc ? argv[i + 1] : nullptr);
        if (a == "--quick") quick = true;
        else if (a == "--memory") memory_only = true;
        else if (a == "--csv" && i + 1 < argc) csv = argv[++i];
        else if (a == "--plugin" && i + 1 < argc) plugin_path = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_server [--quick] [--memory] [--csv FILE] [--plugin PATH]\n");
            return 2;
        }
    }
    if (!memory_only) {
        // The peers' handler: the same code with a session on the same table.
        audio_filter_init();
        voice_init(&g_table);

        const int repeat = quick ? 3 : 5;
        const int streams = 10, stream_messages = quick ? 10000 : 100000;
        const std::vector<Payload> ps = payloads(quick);

        // All three servers up; then, payload by payload, the runs go round
        // the servers in turn, so that a change in the machine's load
        // touches each of them alike.
        HostedPlugin plugin;
        std::vector<ServerRow> rows(3);
        rows[0].name = "plug-in";
        rows[0].port = kPluginPort;
        rows[0].available = plugin_start(&plugin, plugin_path, &rows[0].why);
        rows[1].name = "Boost.Beast";
        rows[1].port = kBeastPort;
#if QEM_BENCH_BEAST
        rows[1].available = start_peer(beast_server, kBeastPort);
        if (!rows[1].available) rows[1].why = "port 27901 not free";
#else
        rows[1].why = "not built (libboost-dev missing)";
#endif
        rows[2].name = "websocketpp";
        rows[2].port = kWebsocketppPort;
#if QEM_BENCH_WEBSOCKETPP
        rows[2].available = start_peer(websocketpp_server, kWebsocketppPort);
        if (!rows[2].available) rows[2].why = "port 27902 not free";
#else
        rows[2].why = "not built (libwebsocketpp-dev missing)";
#endif
        for (const Payload &pl : ps) {
            const std::string stream = message_stream(pl);
            std::vector<std::vector<double>> rates(rows.size()), us(rows.size());
            for (ServerRow &row : rows) row.results.emplace_back();
            for (int k = 0; k < repeat; ++k) {
                for (size_t j = 0; j < rows.size(); ++j) {
                    Result &r = rows[j].results.back();
                    if (!rows[j].available || !r.ok) continue;
                    const double rate = stream_once(rows[j].port, stream, pl.messages, pl.players >= 0, &r.note);
                    if (rate < 0)
                        r.ok = false;
                    else
                        rates[j].push_back(rate);
                }
            }
            const int chunks = 5;
            for (int k = 0; k < chunks; ++k) {
                for (size_t j = 0; j < rows.size(); ++j) {
                    Result &r = rows[j].results.back();
                    if (!rows[j].available || !r.ok) continue;
                    r.ok = latency_rounds(rows[j].port, pl, pl.rounds / chunks, &us[j], &r.note);
                }
            }
            for (size_t j = 0; j < rows.size(); ++j) {
                Result &r = rows[j].results.back();
                if (!r.ok || us[j].empty()) continue;
                r.rate = bench::median(rates[j]);
                std::sort(us[j].begin(), us[j].end());
                r.p50 = us[j][us[j].size() / 2];
                r.p99 = us[j][std::min(us[j].size() - 1, us[j].size() * 99 / 100)];
            }
        }
        for (ServerRow &row : rows)
            if (row.available) row.streams = stream_check(row.port, streams, stream_messages);
        hosted_close(&plugin);

        std::printf("\nserver over loopback: messages per second (median of %d runs) and handling latency "
                    "(one message and a ping, us)\n",
                    repeat);
        std::printf("%-14s %-13s %12s %9s %9s\n", "payload", "server", "msgs/s", "p50 us", "p99 us");
        for (size_t i = 0; i < ps.size(); ++i) {
            for (const ServerRow &row : rows) {
                if (!row.available) {
                    std::printf("%-14s %-13s %12s (%s)\n", ps[i].name.c_str(), row.name.c_str(), "-", row.why.c_str());
                    continue;
                }
                const Result &r = row.results[i];
                if (!r.ok)
                    std::printf("%-14s %-13s %12s FAILED: %s\n", ps[i].name.c_str(), row.name.c_str(), "-", r.note.c_str());
                else
                    std::printf("%-14s %-13s %12.0f %9.1f %9.1f\n", ps[i].name.c_str(), row.name.c_str(), r.rate, r.p50,
                                r.p99);
            }
        }

        // Goals.
        const ServerRow &ours = rows[0];
        std::printf("\ngoals (plug-in against each peer, same run)\n");
        std::printf("%-14s %16s %18s %17s\n", "payload", "msgs/s vs Beast", "msgs/s vs wspp", "p50 vs Beast");
        bool rate_met = true, p50_met = true, any = false;
        for (size_t i = 0; i < ps.size() && ours.available; ++i) {
            const Result &o = ours.results[i];
            char c1[32] = "-", c2[32] = "-", c3[32] = "-";
            if (rows[1].available && o.ok && rows[1].results[i].ok) {
                const double q = o.rate / rows[1].results[i].rate, l = o.p50 / rows[1].results[i].p50;
                std::snprintf(c1, sizeof c1, "%.2fx %s", q, yes(q >= 1.0));
                std::snprintf(c3, sizeof c3, "%.2fx %s", l, yes(l <= 1.0));
                rate_met &= q >= 1.0;
                p50_met &= l <= 1.0;
                any = true;
            }
            if (rows[2].available && o.ok && rows[2].results[i].ok) {
                const double q = o.rate / rows[2].results[i].rate;
                std::snprintf(c2, sizeof c2, "%.2fx %s", q, yes(q >= 1.0));
                rate_met &= q >= 1.0;
                any = true;
            }
            if (!o.ok) rate_met = p50_met = false;
            std::printf("%-14s %16s %18s %17s\n", ps[i].name.c_str(), c1, c2, c3);
        }
        if (any) {
            std::printf("goal, messages per second at least 1.0x both peers for every payload: %s\n",
                        rate_met ? "met" : "NOT met");
            std::printf("goal, p50 handling latency no worse than Beast's: %s\n", p50_met ? "met" : "NOT met");
        }
        // The goals on what a game sends, against Beast: 16 players and more.
        for (size_t i = 0; i < ps.size() && ours.available && rows[1].available; ++i) {
            if (std::string(ps[i].numbers) != "game" || ps[i].players < 16) continue;
            const Result &o = ours.results[i], &b = rows[1].results[i];
            if (!o.ok || !b.ok) {
                std::printf("goal, %s: not measured\n", ps[i].name.c_str());
                continue;
            }
            const double q = o.rate / b.rate, l = o.p50 / b.p50;
            std::printf("goal, %s (game numbers) messages per second at least 1.3x Beast's: %.2fx %s\n",
                        ps[i].name.c_str(), q, q >= 1.3 ? "met" : "NOT met");
            std::printf("goal, %s (game numbers) p50 latency at most Beast's: %.2fx %s\n", ps[i].name.c_str(), l,
                        l <= 1.0 ? "met" : "NOT met");
        }
        std::printf("\nten unpaced streams of %d one-player updates, a connection each\n", stream_messages);
        for (const ServerRow &row : rows) {
            if (!row.available) continue;
            const StreamCheck &s = row.streams;
            std::printf("%-13s %d streams, %llu messages, %d connections failed, %llu messages lost, %.0f msgs/s: %s\n",
                        row.name.c_str(), s.streams, s.sent, s.failed, s.lost, static_cast<double>(s.sent) / s.seconds,
                        yes(s.failed == 0 && s.lost == 0));
        }

        if (!csv.empty()) {
            FILE *f = std::fopen(csv.c_str(), "w");
            if (f) {
                std::fprintf(f, "server,payload,players,numbers,msgs_per_s,p50_us,p99_us\n");
                for (const ServerRow &row : rows)
                    for (size_t i = 0; row.available && i < ps.size(); ++i)
                        if (row.results[i].ok)
                            std::fprintf(f, "%s,%s,%d,%s,%.1f,%.2f,%.2f\n", row.name.c_str(), ps[i].name.c_str(),
                                         ps[i].players, ps[i].numbers, row.results[i].rate, row.results[i].p50,
                                         row.results[i].p99);
                std::fclose(f);
            }
        }
        voice_shutdown();
    }

    long with_kb = -1, without_kb = -1;
    std::string why;
    memory_check(plugin_path, &with_kb, &without_kb, &why);
    std::printf("\nmemory: peak resident size of the host serving 2,000 256-player updates\n");
    if (with_kb < 0 || without_kb < 0) {
        std::printf("  not measured: %s\n", why.empty() ? "a host child failed" : why.c_str());
    } else {
        const long extra = with_kb - without_kb;
        std::printf("  with the plug-in %ld KB, without %ld KB: %+ld KB; goal, within 2 MB: %s\n", with_kb, without_kb,
                    extra, yes(extra <= 2048));
    }
    std::fflush(stdout);
    // The peers' threads block in accept for good: end without unwinding them.
    std::_Exit(0);
}
