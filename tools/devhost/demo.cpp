#include "demo.h"

#include "commands.h"
#include "game_link.h"
#include "state.h"
#include "view.h"

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace devhost {

namespace {

const double kPi = 3.14159265358979323846;
// The listener stands at game (100, 200, 30) and faces north: game x runs
// east, y north, z up.
const double kListenerX = 100, kListenerY = 200, kListenerZ = 30;

struct Player {
    int id;
    double x, y, z;
    bool muffled, in_vehicle;
};

std::string position_message(bool in_vehicle, const std::vector<Player> &players) {
    std::string msg = fmt("{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":%.2f,\"y\":%.2f,\"z\":%.2f},"
                          "\"direction\":{\"x\":0.0,\"y\":1.0,\"z\":0.0},\"isInVehicle\":%s},\"voiceRange\":15.0,"
                          "\"nearbyPlayers\":[",
                          kListenerX, kListenerY, kListenerZ, in_vehicle ? "true" : "false");
    for (size_t i = 0; i < players.size(); ++i) {
        const Player &p = players[i];
        double d = std::sqrt((p.x - kListenerX) * (p.x - kListenerX) + (p.y - kListenerY) * (p.y - kListenerY) +
                             (p.z - kListenerZ) * (p.z - kListenerZ));
        msg += fmt("%s{\"tsClientId\":%d,\"x\":%.2f,\"y\":%.2f,\"z\":%.2f,\"distance\":%.2f,\"muffled\":%s,"
                   "\"isInVehicle\":%s}",
                   i ? "," : "", p.id, p.x, p.y, p.z, d, p.muffled ? "true" : "false", p.in_vehicle ? "true" : "false");
    }
    return msg + "]}";
}

// Where everybody is at script time t.
bool scene(double t, bool *in_car, std::vector<Player> *players) {
    *in_car = t >= 8 && t < 22;
    players->clear();
    // Client 5 circles us anticlockwise from the east, 4 m out at first and
    // 14 m out after 8 s; in the car scenes it waits outside, 8 m east,
    // behind the car's walls; then it walks off east.
    double a = t * kPi / 4, r = t < 8 ? 4 + 10 * t / 8 : 8;
    if (t < 8)
        players->push_back({5, kListenerX + r * std::cos(a), kListenerY + r * std::sin(a), 30, false, false});
    else if (t < 22)
        players->push_back({5, 108, 200, 30, true, false});
    else
        players->push_back({5, 108 + 3 * (t - 22), 200, 30, false, false});
    // Client 6: 12 m north behind a wall, then round it to 7 m north-east;
    // beside us in the car; then 3 m east on foot.
    if (t < 4)
        players->push_back({6, 100, 212, 30, true, false});
    else if (t < 8)
        players->push_back({6, 100 + 4 * std::sin((t - 4) * kPi / 8), 212 - 1.5 * (t - 4), 30, false, false});
    else if (t < 22)
        players->push_back({6, 101.5, 200, 30, true, true});
    else
        players->push_back({6, 103, 200, 30, false, false});
    return t < 26;
}

// "from the north-west, 7.4 m away": where a player stands as seen from the
// listener.
std::string where(const Player &p) {
    static const char *const kPoints[] = {"east", "north-east", "north", "north-west",
                                          "west", "south-west", "south", "south-east"};
    double dx = p.x - kListenerX, dy = p.y - kListenerY;
    double angle = std::atan2(dy, dx) * 180 / kPi; // 0 east, 90 north
    int point = (int)std::lround((angle < 0 ? angle + 360 : angle) / 45) % 8;
    return fmt("from the %s, %.1f m away", kPoints[point], std::sqrt(dx * dx + dy * dy));
}

enum class Do { Narrate, Send, Talk, Watch, Close };

const anyID kOwnClient = 0; // a talk step for our own client (the game's mic indicator)

struct Step {
    double at;
    const char *say; // "@" stands for where the client is
    Do what;
    const char *message = nullptr;
    int client = 0;
    int talk = TALK_OFF;
};

const Step kSteps[] = {
    {0.0,
     "the game client said hello (the plug-in answered with its state) and walks two players around us: "
     "client 5 circles us, client 6 stands behind a wall 12 m to the north",
     Do::Narrate},
    {3.0, "client 5 speaks @", Do::Talk, nullptr, 5, TALK_ON},
    {4.0, "client 6 walks round the wall towards us", Do::Narrate},
    {4.0, nullptr, Do::Talk, nullptr, 5, TALK_OFF},
    {6.5, "client 6 speaks @, unmuffled now", Do::Talk, nullptr, 6, TALK_ON},
    {7.5, nullptr, Do::Talk, nullptr, 6, TALK_OFF},
    {8.0, "we get into a car; client 6 gets in beside us, client 5 waits outside", Do::Narrate},
    {10.0, "client 6 speaks inside the car (both in vehicles: the in-vehicle filter)", Do::Talk, nullptr, 6, TALK_ON},
    {10.8, nullptr, Do::Talk, nullptr, 6, TALK_OFF},
    {11.0, "client 5 speaks from outside the car, @ (muffled)", Do::Talk, nullptr, 5, TALK_ON},
    {12.0, nullptr, Do::Talk, nullptr, 5, TALK_OFF},
    {13.0, "we whisper to clients 5 and 6", Do::Send, "{\"type\":\"whisperUpdate\",\"add\":[5,6],\"remove\":[]}"},
    {15.0, "we stop whispering to client 5", Do::Send, "{\"type\":\"whisperUpdate\",\"add\":[],\"remove\":[5]}"},
    {15.5, "client 6 whispers to us", Do::Talk, nullptr, 6, TALK_WHISPER},
    {16.5, nullptr, Do::Talk, nullptr, 6, TALK_OFF},
    {17.0,
     "client 12, across town, calls us over the radio (an audioFilter makes no host call: the devhost "
     "watches 12)",
     Do::Watch, nullptr, 12},
    {17.0, nullptr, Do::Send, "{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"radio\"}"},
    {18.5, "client 12 speaks over the radio", Do::Talk, nullptr, 12, TALK_ON},
    {19.8, nullptr, Do::Talk, nullptr, 12, TALK_OFF},
    {20.5, "client 12 puts the radio away", Do::Send, "{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"none\"}"},
    {22.0, "we get out of the car; client 5 walks off east, beyond the voice range of 15 m", Do::Narrate},
    {23.0, "we speak ourselves: the plug-in reports our own client too (the game's mic indicator)", Do::Talk, nullptr,
     kOwnClient, TALK_ON},
    {24.0, nullptr, Do::Talk, nullptr, kOwnClient, TALK_OFF},
    {26.0, "the game client disconnects", Do::Close},
};
const int kStepCount = (int)(sizeof kSteps / sizeof kSteps[0]);

void narrate(const std::string &text) {
    Guard g;
    note(text, Json().str("event", "demo").str("text", text));
}

} // namespace

struct DemoScript {
    double speed = 1;      // script seconds per second
    double interval = 0.5; // script seconds between position updates
    double next_update = 0;
    int next_event = 0;
    GameLink *game = nullptr;
    long long sent = 0;
    double end = 27;
    bool ended = false;
    std::vector<Player> last; // as last sent
    std::set<int> heard;      // levels heard during the demo
};

DemoScript *demo_create(bool fast) {
    DemoScript *d = new DemoScript();
    d->speed = fast ? 10 : 1;
    d->interval = output_mode() == Mode::Live ? 0.2 : 0.5;
    return d;
}

namespace {

void send(DemoScript *d, const std::string &message) {
    if (!d->game) return;
    if (!game_link_send(d->game, message)) error_line("demo: the plug-in closed the game connection");
    ++d->sent;
}

// The step's sentence, with "@" replaced by where its client stands now.
std::string sentence(const DemoScript *d, const Step &s) {
    std::string text = s.say;
    size_t at = text.find('@');
    if (at == std::string::npos) return text;
    std::string place;
    for (const Player &p : d->last)
        if (p.id == s.client) place = where(p);
    return text.replace(at, 1, place);
}

void run_step(DemoScript *d, Plugin *p, const Step &s) {
    if (s.say) narrate(sentence(d, s));
    switch (s.what) {
    case Do::Narrate: break;
    case Do::Send: send(d, s.message); break;
    case Do::Talk: {
        anyID client = (anyID)s.client;
        if (client == kOwnClient) {
            Guard g;
            client = state().conns.empty() ? 0 : state().conns[0].own_id;
        }
        if (client == 0) break;
        // What a user types for it: the talking command, then a block of the
        // speaker's voice through the playback hook (talk).
        Console console{p, std::string()};
        const char *status = s.talk == TALK_ON ? "on" : s.talk == TALK_WHISPER ? "whisper" : "off";
        command_line(console, fmt("talking %u %s", client, status));
        if (s.talk != TALK_OFF) command_line(console, fmt("talk %u", client));
        break;
    }
    case Do::Watch: {
        Guard g;
        state().watched.push_back((anyID)s.client);
        break;
    }
    case Do::Close:
        game_link_close(d->game);
        d->game = nullptr;
        break;
    }
}

} // namespace

bool demo_step(DemoScript *d, Plugin *p, double t_real) {
    if (d->ended) return false;
    double t = t_real * d->speed;
    if (!d->game && d->next_event == 0) {
        std::string error;
        d->game = game_link_open(true, &error);
        if (!d->game) {
            error_line("demo: " + error);
            d->ended = true;
            return false;
        }
    }
    // The steps due run in their order; the players move before a sentence
    // that says where one of them is, else after the steps, so that a
    // sentence comes before the host calls of what it announces.
    bool moved = false;
    auto move = [&]() {
        bool in_car;
        std::vector<Player> players;
        if (!moved && d->game && t >= d->next_update && scene(t, &in_car, &players)) {
            send(d, position_message(in_car, players));
            d->last = players;
            d->next_update = t + d->interval;
        }
        moved = true;
    };
    while (d->next_event < kStepCount && kSteps[d->next_event].at <= t) {
        const Step &s = kSteps[d->next_event++];
        if (s.say && std::strchr(s.say, '@')) move();
        run_step(d, p, s);
    }
    move();
    {
        Guard g;
        for (const auto &v : state().voices) d->heard.insert(v.second.level);
    }
    if (t >= d->end) {
        d->ended = true;
        // The table as the game left it; the live view shows it already.
        Guard g;
        if (output_mode() == Mode::Plain)
            for (const std::string &line : table_lines(1000)) emit(line, "");
    }
    return !d->ended;
}

void demo_summary(DemoScript *d) {
    Guard g;
    State &s = state();
    std::string heard;
    for (int level : {LEVEL_MUFFLED, LEVEL_VEHICLE, LEVEL_RADIO, LEVEL_LIGHT, LEVEL_UNRECOGNISED})
        if (d->heard.count(level)) heard += (heard.empty() ? "" : ", ") + std::string(level_name(level));
    if (heard.empty()) heard = "no filter at all";
    std::string text = fmt("demo done: %lld game messages sent, %lld received; %lld host calls (%lld for game "
                           "messages); filters heard through the playback hook: %s",
                           d->sent, s.game.received, s.calls, s.game_calls, heard.c_str());
    note(text, Json()
                   .str("event", "summary")
                   .integer("messages", d->sent)
                   .integer("received", s.game.received)
                   .integer("calls", s.calls)
                   .integer("gameCalls", s.game_calls)
                   .str("filters", heard));
}

void demo_destroy(DemoScript *d) {
    if (d->game) game_link_close(d->game);
    delete d;
}

} // namespace devhost
