// The devhost's own game client, and the demo's script on it: two players
// walk around the listener, we get into a car, whisper, and a third player
// calls over the radio. It talks to the plug-in over its WebSocket exactly
// as a game script does; the devhost sees only the host calls that follow.
#include "devhost.h"
#include "ws_client.h"

#include <cmath>
#include <set>

namespace devhost {

struct GameLink {
    WsClient ws;
};

GameLink *game_link_open(std::string *error) {
    GameLink *g = new GameLink();
    // The server may be serving another client: it takes the next one when
    // that one is done, so the handshake may wait.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (g->ws.connect(kPluginPort, 10000) && g->ws.handshake()) return g;
        g->ws.close();
        plat_sleep_ms(100);
    }
    *error = fmt("could not open ws://127.0.0.1:%d (is the plug-in running, or is another game client "
                 "connected to it?)", kPluginPort);
    delete g;
    return nullptr;
}

bool game_link_send(GameLink *g, const std::string &text) { return g->ws.send_text(text) && g->ws.sync(); }

void game_link_close(GameLink *g) {
    if (!g) return;
    // A normal close: the plug-in answers it and closes its end, and is back
    // waiting for the next game client before anything else happens.
    if (g->ws.send_frame(0x8, std::string("\x03\xE8", 2))) g->ws.wait_closed();
    g->ws.close();
    delete g;
}

namespace {

const double kPi = 3.14159265358979323846;

struct Player {
    int id;
    double x, y, z;
    bool muffled, in_vehicle;
};

std::string position_message(double x, double y, bool in_vehicle, const std::vector<Player> &players) {
    std::string msg = fmt("{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":%.2f,\"y\":%.2f,\"z\":30.0},"
                          "\"direction\":{\"x\":0.0,\"y\":1.0,\"z\":0.0},\"isInVehicle\":%s},\"voiceRange\":15.0,"
                          "\"nearbyPlayers\":[",
                          x, y, in_vehicle ? "true" : "false");
    for (size_t i = 0; i < players.size(); ++i) {
        const Player &p = players[i];
        double d = std::sqrt((p.x - x) * (p.x - x) + (p.y - y) * (p.y - y) + (p.z - 30.0) * (p.z - 30.0));
        msg += fmt("%s{\"tsClientId\":%d,\"x\":%.2f,\"y\":%.2f,\"z\":%.2f,\"distance\":%.2f,\"muffled\":%s,"
                   "\"isInVehicle\":%s}",
                   i ? "," : "", p.id, p.x, p.y, p.z, d, p.muffled ? "true" : "false",
                   p.in_vehicle ? "true" : "false");
    }
    return msg + "]}";
}

} // namespace

struct DemoScript {
    double speed = 1;         // script seconds per second
    double interval = 0.5;    // script seconds between position updates
    double next_update = 0;
    int next_event = 0;
    GameLink *game = nullptr;
    long long sent = 0;
    double end = 27;
    bool ended = false;
    std::set<int> heard; // levels heard during the demo
};

DemoScript *demo_create(bool fast) {
    DemoScript *d = new DemoScript();
    d->speed = fast ? 10 : 1;
    d->interval = output_mode() == Mode::Live ? 0.2 : 0.5;
    return d;
}

namespace {

// Where everybody is at script time t (listener at game (100, 200, 30)).
bool scene(double t, bool *in_car, std::vector<Player> *players) {
    *in_car = t >= 8 && t < 22;
    players->clear();
    // Client 5 circles us, 4 m out at first and 14 m out after 8 s; in the
    // car scenes it waits outside behind the car's walls; then it walks off.
    double a = t * kPi / 4, r = t < 8 ? 4 + 10 * t / 8 : 8;
    if (t < 8) players->push_back({5, 100 + r * std::cos(a), 200 + r * std::sin(a), 30, false, false});
    else if (t < 22) players->push_back({5, 108, 200, 30, true, false});
    else players->push_back({5, 108 + 3 * (t - 22), 200, 30, false, false});
    // Client 6: 12 m north behind a wall, then round it to 6 m; beside us in
    // the car; then 3 m away on foot.
    if (t < 4) players->push_back({6, 100, 212, 30, true, false});
    else if (t < 8) players->push_back({6, 100 + 4 * std::sin((t - 4) * kPi / 8), 212 - 1.5 * (t - 4), 30, false, false});
    else if (t < 22) players->push_back({6, 101.5, 200, 30, true, true});
    else players->push_back({6, 103, 200, 30, false, false});
    return t < 26;
}

struct Step {
    double at;
    const char *say;
    int kind; // 0 narrative only, 1 message, 2 talk, 3 watch, 4 close
    const char *message;
    int client;
};

const Step kSteps[] = {
    {0.0, "the game client walks two players around us: client 5 circles us, client 6 stands behind a wall", 0, nullptr, 0},
    {3.0, "client 5 speaks from the east", 2, nullptr, 5},
    {4.0, "client 6 walks round the wall towards us", 0, nullptr, 0},
    {6.5, "client 6 speaks, unmuffled now", 2, nullptr, 6},
    {8.0, "we get into a car; client 6 gets in beside us, client 5 waits outside", 0, nullptr, 0},
    {10.0, "client 6 speaks inside the car (both in vehicles: the in-vehicle filter)", 2, nullptr, 6},
    {11.0, "client 5 speaks from outside the car (muffled)", 2, nullptr, 5},
    {13.0, "we whisper to clients 5 and 6", 1, "{\"type\":\"whisperUpdate\",\"add\":[5,6],\"remove\":[]}", 0},
    {15.0, "we stop whispering to client 5", 1, "{\"type\":\"whisperUpdate\",\"add\":[],\"remove\":[5]}", 0},
    {17.0, "client 12, across town, calls us over the radio (an audioFilter makes no host call: the devhost watches 12)", 3, nullptr, 12},
    {17.0, nullptr, 1, "{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"radio\"}", 0},
    {18.5, "client 12 speaks over the radio", 2, nullptr, 12},
    {20.5, "client 12 puts the radio away", 1, "{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"none\"}", 0},
    {22.0, "we get out of the car; client 5 walks off beyond the voice range", 0, nullptr, 0},
    {26.0, "the game client disconnects", 4, nullptr, 0},
};
const int kStepCount = (int)(sizeof kSteps / sizeof kSteps[0]);

void say(const char *text) {
    Guard g;
    note(text, Json().str("event", "demo").str("text", text));
}

} // namespace

bool demo_step(DemoScript *d, Plugin *p, double t_real) {
    if (d->ended) return false;
    double t = t_real * d->speed;
    if (!d->game && d->next_event == 0) {
        std::string error;
        d->game = game_link_open(&error);
        if (!d->game) {
            error_line("demo: " + error);
            d->ended = true;
            return false;
        }
    }
    while (d->next_event < kStepCount && kSteps[d->next_event].at <= t) {
        const Step &s = kSteps[d->next_event++];
        if (s.say) say(s.say);
        if (s.kind == 1 && d->game) {
            if (!game_link_send(d->game, s.message)) error_line("demo: the plug-in closed the game connection");
            ++d->sent;
        } else if (s.kind == 2) {
            voice_block(p, (anyID)s.client, true);
        } else if (s.kind == 3) {
            Guard g;
            state().watched.push_back((anyID)s.client);
        } else if (s.kind == 4) {
            game_link_close(d->game);
            d->game = nullptr;
        }
    }
    bool in_car;
    std::vector<Player> players;
    if (d->game && t >= d->next_update && scene(t, &in_car, &players)) {
        if (!game_link_send(d->game, position_message(100, 200, in_car, players)))
            error_line("demo: the plug-in closed the game connection");
        ++d->sent;
        d->next_update = t + d->interval;
    }
    {
        Guard g;
        for (const auto &v : state().voices) d->heard.insert(v.second.level);
    }
    if (t >= d->end) d->ended = true;
    return !d->ended;
}

void demo_summary(DemoScript *d) {
    Guard g;
    State &s = state();
    std::string heard;
    for (int level : {LEVEL_MUFFLED, LEVEL_VEHICLE, LEVEL_RADIO, LEVEL_LIGHT, LEVEL_UNRECOGNISED})
        if (d->heard.count(level)) heard += (heard.empty() ? "" : ", ") + std::string(level_name(level));
    if (heard.empty()) heard = "no filter at all";
    // The table as the game left it; the live view shows it already.
    if (output_mode() == Mode::Plain)
        for (const std::string &line : table_lines(1000)) emit(line, "");
    std::string text = fmt("demo done: %lld game messages sent, %lld host calls (%lld for game messages); "
                           "filters heard through the playback hook: %s",
                           d->sent, s.calls, s.game_calls, heard.c_str());
    note(text, Json().str("event", "summary").integer("messages", d->sent).integer("calls", s.calls)
                   .integer("gameCalls", s.game_calls).str("filters", heard));
}

void demo_destroy(DemoScript *d) {
    if (d->game) game_link_close(d->game);
    delete d;
}

} // namespace devhost
