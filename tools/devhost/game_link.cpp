#include "game_link.h"

#include "hostkit/ws_client.h"
#include "platform/platform.h"
#include "platform/platform_tools.h"
#include "state.h"
#include "view.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace devhost {

namespace {

void show_game_connections(int n) {
    std::string text = n == 0   ? "the game client disconnected"
                       : n == 1 ? fmt("a game client is connected to ws://127.0.0.1:%d", kPluginPort)
                                : fmt("%d game clients are connected: the plug-in serves one, the others wait", n);
    note(text, Json().str("event", "game").integer("connections", n));
}

bool has(const std::vector<uint64_t> &list, uint64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

} // namespace

void game_connections_poll() {
    uint64_t table[64];
    int n = plat_tcp_established(kPluginPort, table, 64);
    if (n < 0) return;
    State &s = state();
    std::vector<uint64_t> peers(table, table + std::min(n, 64));
    // A game client that left and one that came between two looks keep the
    // count: both changes are shown, the one that left first (the table
    // does not tell their order).
    int stayed = 0;
    for (uint64_t p : s.game_peers) stayed += has(peers, p) ? 1 : 0;
    const bool left = s.game_connections > 0 && stayed < s.game_connections;
    bool came = false;
    for (uint64_t p : peers) came = came || !has(s.game_peers, p);
    const bool replaced = left && came;
    if (replaced) show_game_connections(stayed);
    const bool first_look_empty = n == 0 && s.game_connections < 0;
    if ((n != s.game_connections && !first_look_empty) || replaced) show_game_connections(n);
    s.game_connections = n;
    s.game_peers = peers;
}

// The link's reader thread reads every frame the plug-in sends: pongs for
// the sender's waits, text messages for the game view, and the close.
struct GameLink {
    WsClient ws;
    bool hello = false;
    plat_thread reader = 0;
    bool reader_running = false;
    std::atomic<long> pings{0}, pongs{0}; // sent by the sender / answered, as read
    std::atomic<int> ended{0};            // the reader has stopped
};

namespace {

// The raw value of "key": in a flat JSON object as the plug-in writes it
// ("" when it is not there).
std::string member_of(const std::string &text, const char *key) {
    std::string pattern = std::string("\"") + key + "\":";
    size_t at = text.find(pattern);
    if (at == std::string::npos) return "";
    at += pattern.size();
    size_t end = at;
    if (end < text.size() && text[end] == '"') {
        end = text.find('"', end + 1);
        return end == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
    }
    while (end < text.size() && text[end] != ',' && text[end] != '}') ++end;
    return text.substr(at, end - at);
}

// Shows a text message from the plug-in and keeps what it says.
void received(const std::string &text) {
    Guard g;
    State &s = state();
    std::string type = member_of(text, "type");
    ++s.game.received;
    if (type == "state") {
        s.game.has_state = true;
        s.game.session = member_of(text, "session") == "true";
        s.game.client_id = std::atoll(member_of(text, "clientId").c_str());
        s.game.dropped += std::atoll(member_of(text, "dropped").c_str());
        if (!s.game.session) s.game.talk.clear();
    } else if (type == "talking") {
        long long id = std::atoll(member_of(text, "clientId").c_str());
        if (id > 0 && id <= 65535) {
            if (member_of(text, "talking") != "true")
                s.game.talk.erase((anyID)id);
            else
                s.game.talk[(anyID)id] = member_of(text, "whisper") == "true" ? TALK_WHISPER : TALK_ON;
        }
    }
    if (output_mode() == Mode::Json)
        emit("", Json().num("t", now()).str("event", "received").str("type", type).str("text", text).done());
    else
        emit("game client <- " + text, "");
}

PLAT_THREAD_FUNC(reader_thread) {
    GameLink *g = static_cast<GameLink *>(arg);
    int op = 0;
    std::string payload;
    while (g->ws.recv_frame(&op, &payload)) {
        if (op == 0xA) {
            long n = std::atol(payload.c_str());
            if (n > g->pongs.load()) g->pongs = n;
        } else if (op == 0x1) {
            received(payload);
        } else if (op == 0x8) {
            break;
        }
    }
    g->ended = 1;
    PLAT_THREAD_RETURN(0);
}

// How long a ping may take: the plug-in may be busy with a large message,
// and sockets under Wine are slow.
const int kWaitMs = 30000;

bool wait_for_pong(GameLink *g, long n) {
    for (int waited = 0; waited < kWaitMs; ++waited) {
        if (g->pongs.load() >= n) return true;
        if (g->ended.load()) return false;
        plat_sleep_ms(1);
    }
    return false;
}

} // namespace

GameLink *game_link_open(bool hello, std::string *error) {
    GameLink *g = new GameLink();
    g->hello = hello;
    // The server may be serving another client: it takes the next one when
    // that one is done, so the handshake may wait.
    bool open = false;
    for (int attempt = 0; attempt < 20 && !open; ++attempt) {
        open = g->ws.connect(kPluginPort, 10000) && g->ws.handshake();
        if (!open) {
            g->ws.close();
            plat_sleep_ms(100);
        }
    }
    if (!open) {
        *error = fmt("could not open ws://127.0.0.1:%d (is the plug-in running, or is another game client "
                     "connected to it?)",
                     kPluginPort);
        delete g;
        return nullptr;
    }
    // From here on the reader waits as long as the link is open.
    plat_set_recv_timeout(g->ws.sock, 0);
    if (plat_thread_start(reader_thread, g, &g->reader) != 0) {
        *error = "could not start the game client's reader thread";
        delete g;
        return nullptr;
    }
    g->reader_running = true;
    {
        Guard lock;
        game_connections_poll();
        if (hello) state().game = GameView(), state().game.hello = true;
    }
    if (hello && !game_link_send(g, "{\"type\":\"hello\",\"protocol\":1}")) {
        *error = "the plug-in closed the game connection after its hello";
        game_link_close(g);
        return nullptr;
    }
    return g;
}

bool game_link_send(GameLink *g, const std::string &text) {
    if (g->ended.load() || !g->ws.send_text(text)) return false;
    long n = ++g->pings;
    return g->ws.send_frame(0x9, std::to_string(n)) && wait_for_pong(g, n);
}

void game_link_close(GameLink *g) {
    if (!g) return;
    // A normal close: the plug-in answers it and closes its end, and is back
    // waiting for the next game client before anything else happens.
    bool sent = !g->ended.load() && g->ws.send_frame(0x8, std::string("\x03\xE8", 2));
    if (g->reader_running) {
        if (!sent || plat_thread_wait(g->reader, kWaitMs) != 0) {
            // No answer: wake the reader through its socket.
            plat_wake(g->ws.sock);
            plat_thread_wait(g->reader, kWaitMs);
            if (PLAT_WAKE_CLOSES && g->ended.load()) {
                g->ws.sock = PLAT_INVALID_SOCKET; // closed by the wake
                plat_net_cleanup();
            }
        }
        plat_thread_close(g->reader, g->ended.load() ? 0 : 1);
        g->reader_running = false;
    }
    if (!g->ended.load()) {
        // The reader still runs (it never should): the link stays allocated
        // for it.
        return;
    }
    if (sent && g->ws.sock != PLAT_INVALID_SOCKET) {
        plat_set_recv_timeout(g->ws.sock, 5000);
        g->ws.wait_closed();
    }
    g->ws.close();
    delete g;
}

} // namespace devhost
