// What the devhost shows: readable event lines, JSON objects, and the live
// table redrawn in place on a terminal.
#include "devhost.h"

#include "platform/platform.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>

namespace devhost {

namespace {

plat_mutex g_lock;
State *g_state = new State(); // never freed: a late plug-in thread may still call the host
Mode g_mode = Mode::Plain;
const auto g_start = std::chrono::steady_clock::now();

// The live view: the table in the top rows, events scrolling below it.
bool g_dirty = true;
double g_last_draw = -1;
int g_rows = 0, g_cols = 0, g_table_rows = 0;

void live_setup() {
    int rows = 24, cols = 80;
    terminal_size(&rows, &cols);
    g_rows = rows;
    g_cols = cols;
    g_table_rows = rows - 6 < 22 ? rows - 6 : 22;
    if (g_table_rows < 8) g_table_rows = 8;
    // Clear, keep the rows below the table for scrolling, park the cursor at
    // the bottom.
    std::printf("\x1b[2J\x1b[%d;%dr\x1b[%d;1H", g_table_rows + 1, g_rows, g_rows);
    std::fflush(stdout);
}

} // namespace

void lock() { plat_mutex_lock(&g_lock); }
void unlock() { plat_mutex_unlock(&g_lock); }
State &state() { return *g_state; }

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now() - g_start).count();
}

const char *level_name(int level) {
    switch (level) {
    case LEVEL_UNHEARD: return "-";
    case LEVEL_NONE: return "none";
    case LEVEL_LIGHT: return "light";
    case LEVEL_MUFFLED: return "muffled";
    case LEVEL_VEHICLE: return "vehicle";
    case LEVEL_RADIO: return "radio";
    default: return "unrecognised";
    }
}

// ---- text helpers ----------------------------------------------------------

std::string fmt(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    big.resize((size_t)n);
    return big;
}

std::string json_quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt("\\u%04x", c);
        else out += (char)c;
    }
    return out + "\"";
}

std::string json_number(double v) {
    if (std::isnan(v)) return "\"NaN\"";
    if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    // 9 digits give a float back exactly; doubles (times) need no more here.
    return fmt("%.9g", v);
}

static Json &member(Json &j, const char *key, const std::string &value) {
    if (j.s.size() > 1) j.s += ',';
    j.s += json_quote(key);
    j.s += ':';
    j.s += value;
    return j;
}

Json &Json::str(const char *key, const std::string &value) { return member(*this, key, json_quote(value)); }
Json &Json::num(const char *key, double value) { return member(*this, key, json_number(value)); }
Json &Json::integer(const char *key, long long value) { return member(*this, key, std::to_string(value)); }
Json &Json::boolean(const char *key, bool value) { return member(*this, key, value ? "true" : "false"); }
Json &Json::null(const char *key) { return member(*this, key, "null"); }
Json &Json::raw(const char *key, const std::string &json) { return member(*this, key, json); }
Json &Json::vec(const char *key, const TS3_VECTOR &v) {
    return member(*this, key, "[" + json_number(v.x) + "," + json_number(v.y) + "," + json_number(v.z) + "]");
}

// ---- events ------------------------------------------------------------------

void output_start(Mode mode) {
    g_mode = mode;
    if (mode == Mode::Live) live_setup();
}

Mode output_mode() { return g_mode; }

void emit(const std::string &line, const std::string &json) {
    if (g_mode == Mode::Quiet) return;
    if (g_mode == Mode::Json) {
        std::fputs(json.c_str(), stdout);
    } else {
        std::fputs(line.c_str(), stdout);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    g_dirty = true;
}

void note(const std::string &text, Json json) {
    if (g_mode == Mode::Json) {
        Json j;
        j.num("t", now());
        std::string body = json.done();
        emit("", j.s + (body.size() > 2 ? "," + body.substr(1) : "}"));
    } else {
        emit("devhost: " + text, "");
    }
}

void error_line(const std::string &text) {
    Guard g;
    std::fprintf(stderr, "qem-devhost: %s\n", text.c_str());
    std::fflush(stderr);
    if (g_mode == Mode::Json) {
        Json j;
        j.num("t", now()).str("event", "error").str("message", text);
        emit("", j.done());
    }
}

// ---- the table ----------------------------------------------------------------

std::vector<anyID> known_clients() {
    State &s = state();
    std::set<anyID> ids;
    for (const auto &c : s.clients) ids.insert(c.first.second);
    for (anyID id : s.watched) ids.insert(id);
    for (const auto &v : s.voices) ids.insert(v.first);
    for (const auto &w : s.whisper)
        for (anyID id : w.second) ids.insert(id);
    return std::vector<anyID>(ids.begin(), ids.end());
}

std::vector<std::string> table_lines(int max_rows) {
    State &s = state();
    std::vector<std::string> out;
    double t = now();
    out.push_back(fmt("%s %s in qem-devhost: %s", s.plugin_name.empty() ? "plug-in" : s.plugin_name.c_str(),
                      s.plugin_version.c_str(),
                      s.plugin_running ? fmt("running on ws://127.0.0.1:%d", kPluginPort).c_str()
                                       : "not running") +
                  fmt("   %.1f s, %lld host calls", t, s.calls));
    std::string game;
    if (s.game_connections < 0) game = "unknown (the system's TCP table cannot be read)";
    else if (s.game_connections == 0) game = "not connected";
    else if (s.game_connections == 1) game = "connected";
    else game = fmt("connected, %d more waiting (the plug-in serves one at a time)", s.game_connections - 1);
    if (s.last_game_call >= 0) game += fmt("; last host call for a game message %.1f s ago", t - s.last_game_call);
    out.push_back("game client: " + game);
    std::string conns;
    for (const ServerConn &c : s.conns)
        conns += (conns.empty() ? "" : ", ") + fmt("connection %llu (own ID %u)", (unsigned long long)c.handler, c.own_id);
    if (conns.empty()) conns = "no server connection";
    if (s.fail_client_id) conns += "; getClientID set to fail";
    if (s.fail_handler_list) conns += "; connection list set to fail";
    out.push_back("voice client: " + conns);
    if (s.has_listener)
        out.push_back(fmt("listener: (%.1f, %.1f, %.1f) facing (%g, %g, %g)", s.listener_pos.x, s.listener_pos.y,
                          s.listener_pos.z, s.listener_fwd.x, s.listener_fwd.y, s.listener_fwd.z) +
                      (s.listener_handler == 1 ? std::string() : fmt(" on connection %llu", (unsigned long long)s.listener_handler)));
    else
        out.push_back("listener: not placed yet");
    out.push_back(fmt("  %6s  %4s  %-26s %9s %10s  %-13s %s", "client", "conn", "position (host x, y, z)",
                      "distance", "volume", "filter", "whisper"));

    // Rows: every (connection, client) the plug-in named, then clients known
    // only from voices or the watch list.
    struct Row {
        uint64 handler;
        anyID id;
        const ClientRow *r;
    };
    std::vector<Row> rows;
    std::set<anyID> shown;
    for (const auto &c : s.clients) {
        rows.push_back({c.first.first, c.first.second, &c.second});
        shown.insert(c.first.second);
    }
    for (anyID id : known_clients())
        if (!shown.count(id)) rows.push_back({0, id, nullptr});
    int limit = max_rows - (int)out.size() - 1;
    if (limit < 1) limit = 1;
    int n = 0;
    for (const Row &row : rows) {
        if (n == limit && rows.size() > (size_t)limit) {
            out.push_back(fmt("  ... and %d more", (int)rows.size() - n));
            break;
        }
        ++n;
        std::string pos = "-", dist = "-", vol = "-";
        if (row.r && row.r->has_pos) {
            pos = fmt("(%.1f, %.1f, %.1f)", row.r->pos.x, row.r->pos.y, row.r->pos.z);
            if (s.has_listener && s.listener_handler == row.handler) {
                double dx = (double)row.r->pos.x - s.listener_pos.x, dy = (double)row.r->pos.y - s.listener_pos.y,
                       dz = (double)row.r->pos.z - s.listener_pos.z;
                dist = fmt("%.1f", std::sqrt(dx * dx + dy * dy + dz * dz));
            }
        }
        if (row.r && row.r->has_volume) vol = fmt("%.1f dB", row.r->volume);
        auto v = s.voices.find(row.id);
        const char *level = level_name(v == s.voices.end() ? LEVEL_UNHEARD : v->second.level);
        bool whispered = false;
        for (const auto &w : s.whisper)
            if (row.handler == 0 || w.first == row.handler)
                for (anyID id : w.second) whispered = whispered || id == row.id;
        out.push_back(fmt("  %6u  %4s  %-26s %9s %10s  %-13s %s", row.id,
                          row.handler ? std::to_string(row.handler).c_str() : "-", pos.c_str(), dist.c_str(),
                          vol.c_str(), level, whispered ? "yes" : ""));
    }
    if (rows.empty()) out.push_back("  (no clients yet: the game's messages name them)");
    out.push_back(s.voices_on ? "filter: heard through the playback hook, a test voice block per client every 0.1 s"
                              : "filter: as heard by the last voice block (test voices off; 'talk ID' plays one)");
    return out;
}

void output_tick(bool force) {
    if (g_mode != Mode::Live) return;
    Guard g;
    double t = now();
    if (!force && (!g_dirty || t - g_last_draw < 0.1) && t - g_last_draw < 1.0) return;
    int rows = g_rows, cols = g_cols;
    if (terminal_size(&rows, &cols) && (rows != g_rows || cols != g_cols)) live_setup();
    std::vector<std::string> lines = table_lines(g_table_rows - 1);
    std::string out = "\x1b" "7"; // save the cursor in the scrolling rows
    for (int i = 0; i < g_table_rows; ++i) {
        std::string l = i < (int)lines.size() ? lines[(size_t)i] : std::string();
        if (i == g_table_rows - 1) l = std::string((size_t)(g_cols > 1 ? g_cols - 1 : 1), '-');
        // Cut to the terminal's width (the lines are ASCII but for names).
        if ((int)l.size() > g_cols - 1) l.resize((size_t)(g_cols > 1 ? g_cols - 1 : 1));
        out += fmt("\x1b[%d;1H", i + 1) + l + "\x1b[K";
    }
    out += "\x1b" "8";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    g_dirty = false;
    g_last_draw = t;
}

void output_end() {
    if (g_mode != Mode::Live) return;
    output_tick(true);
    Guard g;
    // Give the whole screen back to scrolling, cursor at the bottom.
    std::printf("\x1b[r\x1b[%d;1H\n", g_rows);
    std::fflush(stdout);
}

} // namespace devhost
