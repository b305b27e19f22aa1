// The gate, end to end: a page says hello with the gate over the real
// socket, and the listener's voices go through the plug-in's exported
// playback hook: who is heard, bit for bit, who gives zeros, what stays
// silent after the page ends, and a page without the gate.
//
//   qem_testhost gate MODULE [FILTER]
#include "hardening/harness.h"
#include "plugin_version.h"
#include "support/filter_reference.h"

#include <cstdio>
#include <string>
#include <vector>

using harness::Loaded;

namespace {

std::string state(bool session, int client_id, bool gate) {
    char buf[192];
    std::snprintf(buf, sizeof buf,
                  "{\"type\":\"state\",\"plugin\":\"QEM Voice\",\"version\":\"" QEM_PLUGIN_VERSION "\",\"protocol\":1,"
                  "\"session\":%s,\"clientId\":%d%s}",
                  session ? "true" : "false", client_id, gate ? ",\"gate\":true" : "");
    return buf;
}

// The client module's position update: the listener at (100, 200, 30), the
// players at their distances along x, 17-digit floats as JSON.stringify
// writes them.
std::string update(const std::vector<std::pair<int, const char *>> &players) {
    std::string s = R"({"type":"positionUpdate","player":{"position":{"x":100.09999999999999,"y":200.30000000000001,)"
                    R"("z":30.5},"direction":{"x":0,"y":1,"z":0},"isInVehicle":false},"voiceRange":15,)"
                    R"("nearbyPlayers":[)";
    for (size_t i = 0; i < players.size(); ++i) {
        if (i) s += ",";
        s += R"({"tsClientId":)" + std::to_string(players[i].first) + R"(,"x":100.09999999999999,"y":200.3,"z":30.5,)" +
             R"("distance":)" + players[i].second + R"(,"muffled":false,"isInVehicle":false})";
    }
    return s + "]}";
}

// A 20 ms mono block of a test voice.
std::vector<short> voice(int client) {
    std::vector<short> v(960);
    uint32_t x = 0x9E3779B9u ^ (uint32_t)client;
    for (short &s : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = (short)((int)(x % 20001u) - 10000);
    }
    return v;
}

std::vector<short> hook(Loaded &p, uint64 handler, int client) {
    std::vector<short> v = voice(client);
    p.m.onEditPlaybackVoiceDataEvent(handler, (anyID)client, v.data(), (int)v.size(), 1);
    return v;
}

bool zeros(const std::vector<short> &v) {
    for (short s : v)
        if (s != 0) return false;
    return true;
}

// The radio, as the filter gives it to a fresh slot.
std::vector<short> radio(int client) {
    filter_ref::RefSlot s;
    s.level = 4;
    s.lpAlpha = 0.28196982f;
    s.hpAlpha = 0.037786055f;
    std::vector<short> v = voice(client);
    filter_ref::ref_process(s, v.data(), (int)v.size(), 1);
    return v;
}

enum Hears { SILENT, AS_SENT, RADIO };

struct Voice {
    const char *what;
    uint64 handler;
    int client;
    Hears hears;
};

void check_voices(Loaded &p, const Voice *voices, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Voice &v = voices[i];
        std::printf("    %s\n", v.what);
        const std::vector<short> got = hook(p, v.handler, v.client);
        if (v.hears == SILENT) CHECK(zeros(got));
        if (v.hears == AS_SENT) CHECK(got == voice(v.client));
        if (v.hears == RADIO) CHECK(got == radio(v.client));
    }
}

void case_gated_page() {
    Loaded p;
    REQUIRE(p.inited);
    HostAnswers a;
    a.own_client_id = 5;
    a.handlers = {1};
    recorder::set_answers(a);
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    WsClient c;
    REQUIRE(harness::connect_client(c));
    REQUIRE(c.handshake());
    REQUIRE(c.send_text(R"({"type":"hello","protocol":1,"gate":true})"));
    CHECK_TEXTS(c, state(true, 5, true));
    // 12 near, 13 far, 14 a radio partner and 15 a phone partner at 0; 40
    // let through (whispering to us); 30 never placed.
    REQUIRE(c.send_text(update({{12, "4.0000000000000009"}, {13, "100.00000000000001"}, {14, "0"}, {15, "0"}})));
    REQUIRE(c.send_text(R"({"type":"audioFilter","clientId":14,"filter":"radio"})"));
    REQUIRE(c.send_text(R"({"type":"letThrough","clients":[40]})"));
    CHECK_TEXTS(c);
    const Voice running[] = {
        {"near player: as sent", 1, 12, AS_SENT},
        {"far player: zeros", 1, 13, SILENT},
        {"radio partner: the radio, bit for bit", 1, 14, RADIO},
        {"phone partner: as sent", 1, 15, AS_SENT},
        {"whispering to us, let through: as sent", 1, 40, AS_SENT},
        {"voice-server user outside the game: zeros", 1, 30, SILENT},
        {"the near player's filter slot, another client: zeros", 1, 12 + 512, SILENT},
        {"far player on another server connection: as sent", 2, 13, AS_SENT},
    };
    check_voices(p, running, sizeof running / sizeof running[0]);

    // The page ends: nobody on the session's connection is heard.
    c.close();
    WsClient d;
    REQUIRE(harness::connect_client(d));
    REQUIRE(d.handshake());
    CHECK_TEXTS(d); // the first connection's end came before this one
    const Voice ended[] = {
        {"after the end, the near player: zeros", 1, 12, SILENT},
        {"after the end, the one let through: zeros", 1, 40, SILENT},
        {"after the end, another connection: as sent", 2, 13, AS_SENT},
    };
    check_voices(p, ended, sizeof ended / sizeof ended[0]);

    // A page without the gate: today's state, every voice heard as the
    // host's volumes have it.
    REQUIRE(d.send_text(R"({"type":"hello","protocol":1})"));
    CHECK_TEXTS(d, state(true, 5, false));
    REQUIRE(d.send_text(R"({"type":"letThrough","clients":[40]})"));
    CHECK_TEXTS(d);
    const Voice open[] = {
        {"without the gate, the far player: as sent", 1, 13, AS_SENT},
        {"without the gate, a stranger: as sent", 1, 30, AS_SENT},
    };
    check_voices(p, open, sizeof open / sizeof open[0]);

    // Gated again, then the plug-in reloads: the gate is off.
    REQUIRE(d.send_text(R"({"type":"hello","protocol":1,"gate":true})"));
    CHECK_TEXTS(d, state(true, 5, true));
    CHECK(zeros(hook(p, 1, 30)));
    p.shutdown();
    d.close();
    CHECK(hook(p, 1, 30) == voice(30)); // the hook after shutdown, as the host may still call it
    REQUIRE(p.init());
    p.m.onConnectStatusChangeEvent(1, 4, 0);
    CHECK(hook(p, 1, 30) == voice(30));
}

const check::Case kCases[] = {
    {"gated_page", case_gated_page},
};

} // namespace

int run_gate(const char *filter) { return check::run_all(kCases, sizeof kCases / sizeof kCases[0], filter); }
