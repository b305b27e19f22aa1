#include "view.h"

#include "platform/platform_tools.h"
#include "state.h"

#include <cmath>
#include <cstdio>
#include <set>

namespace devhost {

namespace {

Mode g_mode = Mode::Plain;

// The live view: the table in the top rows, events scrolling below it. The
// table takes the rows its lines need, up to what leaves the events their
// share of the terminal; the cursor stays on the bottom row, where every
// event line is written and scrolls up.
bool g_dirty = true;
double g_last_draw = -1;
int g_rows = 0, g_cols = 0;
int g_table_rows = 0; // rows the table holds now, its dashed line included

// The most rows the table may take: the events keep at least 10 rows or
// 40 % of the terminal, whichever is more, but the table gets 6 at least.
int table_room(int rows) {
    int log = rows * 2 / 5 > 10 ? rows * 2 / 5 : 10;
    return rows - log < 6 ? 6 : rows - log;
}

// Gives the rows from `table_rows + 1` to the bottom to the events.
void set_scroll_area(int table_rows) {
    std::string out;
    for (int i = table_rows + 1; i <= g_table_rows && i <= g_rows; ++i) out += fmt("\x1b[%d;1H\x1b[K", i);
    out += fmt("\x1b[%d;%dr\x1b[%d;1H", table_rows + 1, g_rows, g_rows);
    std::fputs(out.c_str(), stdout);
    g_table_rows = table_rows;
}

void live_setup() {
    int rows = 24, cols = 80;
    plat_terminal_size(&rows, &cols);
    g_rows = rows;
    g_cols = cols;
    g_table_rows = 0;
    std::fputs("\x1b[2J", stdout);
    set_scroll_area(6);
    std::fflush(stdout);
}

// Without the blanks the empty columns at its end leave.
std::string trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

} // namespace

void output_start(Mode mode) {
    g_mode = mode;
    if (mode == Mode::Live) live_setup();
}

Mode output_mode() { return g_mode; }

void emit(const std::string &line, const std::string &json, Line kind) {
    if (g_mode == Mode::Quiet) return;
    g_dirty = true;
    if (g_mode == Mode::Live && kind == Line::TableOnly) return;
    std::fputs(g_mode == Mode::Json ? json.c_str() : line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void note(const std::string &text, const Json &json) {
    if (g_mode == Mode::Json)
        emit("", Json().num("t", now()).merge(json).done());
    else
        emit("devhost: " + text, "");
}

void say(const std::string &text, const char *event) {
    Guard g;
    note(text, Json().str("event", event).str("text", text));
}

void error_line(const std::string &text) {
    Guard g;
    std::fprintf(stderr, "qem-devhost: %s\n", text.c_str());
    std::fflush(stderr);
    if (g_mode == Mode::Json) emit("", Json().num("t", now()).str("event", "error").str("message", text).done());
}

// ---- the table ----------------------------------------------------------------

namespace {

// The heading: the plug-in, the game client, what the plug-in told it, the
// voice client's connections and the listener. Under the state's lock.
void heading_lines(const State &s, std::vector<std::string> &out) {
    double t = now();
    out.push_back(fmt("%s %s in qem-devhost: %s", s.plugin_name.empty() ? "plug-in" : s.plugin_name.c_str(),
                      s.plugin_version.c_str(),
                      s.plugin_running ? fmt("running on ws://127.0.0.1:%d", kPluginPort).c_str() : "not running") +
                  fmt("   %.1f s, %lld host calls", t, s.calls));
    std::string game;
    if (s.game_connections < 0)
        game = "unknown (the system's TCP table cannot be read)";
    else if (s.game_connections == 0)
        game = "not connected";
    else if (s.game_connections == 1)
        game = "connected";
    else
        game = fmt("connected, %d more waiting (the plug-in serves one at a time)", s.game_connections - 1);
    if (s.last_game_call >= 0) game += fmt("; last host call for a game message %.1f s ago", t - s.last_game_call);
    out.push_back("game client: " + game);
    if (s.game.hello) {
        std::string told = !s.game.has_state ? "no state message yet"
                           : s.game.session  ? fmt("voice session, own client ID %lld", s.game.client_id)
                                             : std::string("no voice session");
        if (s.game.dropped > 0) told += fmt(", %lld talking events dropped", s.game.dropped);
        out.push_back("the plug-in told the game client: " + told);
    }
    std::string conns;
    for (const ServerConn &c : s.conns)
        conns +=
            (conns.empty() ? "" : ", ") + fmt("connection %llu (own ID %u)", (unsigned long long)c.handler, c.own_id);
    if (conns.empty()) conns = "no server connection";
    if (s.fail_client_id) conns += "; getClientID set to fail";
    if (s.fail_handler_list) conns += "; connection list set to fail";
    out.push_back("voice client: " + conns);
    if (s.has_listener)
        out.push_back(fmt("listener: (%.1f, %.1f, %.1f) facing (%g, %g, %g)", s.listener_pos.x, s.listener_pos.y,
                          s.listener_pos.z, s.listener_fwd.x, s.listener_fwd.y, s.listener_fwd.z) +
                      (s.listener_handler == 1 ? std::string()
                                               : fmt(" on connection %llu", (unsigned long long)s.listener_handler)));
    else
        out.push_back("listener: not placed yet");
}

// One client of the table: a (connection, client) the plug-in named, or
// (handler 0, no row) a client known only from voices, talk events or the
// watch list.
struct Row {
    uint64 handler;
    anyID id;
    const ClientRow *r;
};

std::vector<Row> table_rows(const State &s) {
    std::vector<Row> rows;
    std::set<anyID> shown;
    for (const auto &c : s.clients) {
        rows.push_back({c.first.first, c.first.second, &c.second});
        shown.insert(c.first.second);
    }
    for (anyID id : known_clients())
        if (!shown.count(id)) rows.push_back({0, id, nullptr});
    return rows;
}

// The line of one client; `talk` as the table shows talking.
std::string row_line(const State &s, const Row &row, const std::map<anyID, int> &talk) {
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
    auto tk = talk.find(row.id);
    return trimmed(fmt("  %6u %4s  %-22s %6s %9s  %-8s %-3s  %s", row.id,
                       row.handler ? std::to_string(row.handler).c_str() : "-", pos.c_str(), dist.c_str(), vol.c_str(),
                       level, whispered ? "yes" : "", tk == talk.end() ? "" : talk_name(tk->second)));
}

} // namespace

std::vector<std::string> table_lines(int max_rows) {
    State &s = state();
    std::vector<std::string> out;
    heading_lines(s, out);
    // The columns fit 80 characters for positions within +-1000 m, so that
    // the talk column is seen on a terminal of that width.
    out.push_back(fmt("  %6s %4s  %-22s %6s %9s  %-8s %-3s  %s", "client", "conn", "position (host x,y,z)", "dist",
                      "volume", "filter", "wh", "talk"));
    const std::vector<Row> rows = table_rows(s);
    // Talking as the game client was told where the devhost's own client
    // listens (the demo), else as the devhost raised it.
    const std::map<anyID, int> &talk = s.game.hello ? s.game.talk : s.talk;
    int limit = max_rows - (int)out.size() - 1;
    if (limit < 1) limit = 1;
    int n = 0;
    for (const Row &row : rows) {
        if (n == limit - 1 && rows.size() > (size_t)limit) {
            out.push_back(fmt("  ... and %d more", (int)rows.size() - n));
            break;
        }
        ++n;
        out.push_back(row_line(s, row, talk));
    }
    if (rows.empty()) out.push_back("  (no clients yet: the game's messages name them)");
    out.push_back(s.voices_on ? "filter: heard through the playback hook (a test voice block every 0.1 s)"
                              : "filter: as of the last voice block (test voices off: 'talk ID' plays one)");
    out.push_back(std::string("wh: in our whisper list; talk: ") +
                  (s.game.hello ? "as the game client was told" : "as raised by 'talking'"));
    return out;
}

void output_tick(bool force) {
    if (g_mode != Mode::Live) return;
    Guard g;
    double t = now();
    if (!force && (!g_dirty || t - g_last_draw < 0.1) && t - g_last_draw < 1.0) return;
    int rows = g_rows, cols = g_cols;
    if (plat_terminal_size(&rows, &cols) == 0 && (rows != g_rows || cols != g_cols)) live_setup();
    // The table's lines and its dashed line, as many as it needs.
    const int room = table_room(g_rows);
    std::vector<std::string> lines = table_lines(room - 1);
    if ((int)lines.size() > room - 1) lines.resize((size_t)(room - 1)); // a very small terminal
    int want = (int)lines.size() + 1;
    if (want != g_table_rows) set_scroll_area(want);
    lines.push_back(std::string((size_t)(g_cols > 1 ? g_cols - 1 : 1), '-'));
    std::string out = "\x1b"
                      "7"; // save the cursor in the scrolling rows
    for (int i = 0; i < g_table_rows; ++i) {
        std::string l = lines[(size_t)i];
        // Cut to the terminal's width (the lines are ASCII but for names).
        if ((int)l.size() > g_cols - 1) l.resize((size_t)(g_cols > 1 ? g_cols - 1 : 1));
        out += fmt("\x1b[%d;1H", i + 1) + l + "\x1b[K";
    }
    out += "\x1b"
           "8";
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
