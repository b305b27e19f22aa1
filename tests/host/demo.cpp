// The demo: the plug-in loaded as the voice client loads it, a scripted game
// client on its WebSocket, and every host call shown as the host sees it.
#include "hostkit/plugin_module.h"
#include "hostkit/ws_client.h"
#include "support/host_recorder.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

const double kPi = 3.14159265358979323846;

const char *filter_name(int level) {
    switch (level) {
    case 0: return "none";
    case 1: return "light";
    case 2: return "muffled";
    case 3: return "vehicle";
    case 4: return "radio";
    default: return "?";
    }
}

void show(const HostCall &c) {
    switch (c.index) {
    case 6: std::printf("  [log %s] %s\n", c.level == 1 ? "error" : "info", c.text.c_str()); break;
    case 185: std::printf("  [chat] %s\n", c.text.c_str()); break;
    case 42:
        std::printf("  host: listener at (%.1f, %.1f, %.1f) facing (%g, %g, %g)\n", c.vec[0].x,
                    c.vec[0].y, c.vec[0].z, c.vec[1].x, c.vec[1].y, c.vec[1].z);
        break;
    case 45:
        std::printf("  host: client %u at (%.1f, %.1f, %.1f)\n", c.client, c.vec[0].x, c.vec[0].y,
                    c.vec[0].z);
        break;
    case 39: std::printf("  host: client %u: volume %.1f dB\n", c.client, c.value[0]); break;
    case 44:
        std::printf("  host: 3D settings on connection %llu: distance factor %g, rolloff %g\n",
                    (unsigned long long)c.handler, c.value[0], c.value[1]);
        break;
    case 58: {
        std::string l;
        for (size_t i = 0; i < c.list.size(); ++i) l += (i ? ", " : "") + std::to_string(c.list[i]);
        std::printf("  host: whisper list -> %s\n", c.list_null ? "(cleared)" : l.c_str());
        break;
    }
    default: break; // ID and list look-ups, frees
    }
    std::fflush(stdout);
}

double rms(const short *s, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += (double)s[i] * s[i];
    return std::sqrt(sum / n);
}

// A 960-sample block of a 1 kHz tone plus a 6 kHz overtone, through the hook.
void talk(PluginModule &m, anyID client, int level) {
    static short block[960];
    for (int i = 0; i < 960; ++i)
        block[i] = (short)(8000.0 * std::sin(2 * kPi * 1000.0 * i / 48000.0) +
                           4000.0 * std::sin(2 * kPi * 6000.0 * i / 48000.0));
    double before = rms(block, 960);
    m.onEditPlaybackVoiceDataEvent(1, client, block, 960, 1);
    std::printf("  voice of client %u (%s): level %.0f -> %.0f RMS\n", client, filter_name(level),
                before, rms(block, 960));
}

std::string position(double px, double py, const char *players) {
    char buf[2048];
    std::snprintf(buf, sizeof buf,
                  "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":%.1f,\"y\":%.1f,"
                  "\"z\":30.0},\"direction\":{\"x\":0.0,\"y\":1.0,\"z\":0.0},\"isInVehicle\":false},"
                  "\"voiceRange\":15.0,\"nearbyPlayers\":[%s]}",
                  px, py, players);
    return buf;
}

} // namespace

int run_demo(const std::string &module_path) {
    recorder::reset();
    recorder::set_listener(show);
    HostAnswers a;
    a.own_client_id = 42;
    recorder::set_answers(a);
    HostedPlugin p;
    std::string error;
    if (!hosted_open(&p, module_path, recorder::table(), "qem-demo", &error)) {
        std::fprintf(stderr, "demo: %s\n", error.c_str());
        return 2;
    }
    PluginModule &m = p.m;
    std::printf("Loaded %s %s (interface %d) by %s\n", m.name(), m.version(), m.apiVersion(),
                m.author());
    if (!hosted_init(&p)) {
        hosted_close(&p);
        std::fprintf(stderr, "demo: the plug-in could not start its server (is port 17814 taken?)\n");
        return 1;
    }
    std::printf("\nThe voice client connects to a server (we are client 42):\n");
    m.onConnectStatusChangeEvent(1, 4, 0);

    WsClient game;
    if (!game.connect(17814) || !game.handshake()) {
        std::fprintf(stderr, "demo: the game client could not connect\n");
        m.shutdown();
        return 1;
    }
    std::printf("\nThe game client connects to ws://127.0.0.1:17814 and walks two players around us:\n");
    const char *steps[][2] = {
        {"client 5 stands 7.5 m east, client 6 is 12 m north behind a wall",
         "{\"tsClientId\":5,\"x\":107.5,\"y\":200.0,\"z\":30.0,\"distance\":7.5,\"muffled\":false},"
         "{\"tsClientId\":6,\"x\":100.0,\"y\":212.0,\"z\":30.0,\"distance\":12.0,\"muffled\":true}"},
        {"client 5 comes close, client 6 walks around the wall",
         "{\"tsClientId\":5,\"x\":101.0,\"y\":200.0,\"z\":30.0,\"distance\":1.0,\"muffled\":false},"
         "{\"tsClientId\":6,\"x\":100.0,\"y\":206.0,\"z\":30.0,\"distance\":6.0,\"muffled\":false}"},
    };
    for (auto &step : steps) {
        std::printf("\n- %s\n", step[0]);
        game.send_text(position(100.0, 200.0, step[1]));
        game.sync();
        talk(m, 5, 0);
    }
    std::printf("\n- we sit in a car with client 6 in the car beside us (both in vehicles, muffled)\n");
    game.send_text("{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":100.0,\"y\":200.0,"
                   "\"z\":30.0},\"isInVehicle\":true},\"voiceRange\":15.0,\"nearbyPlayers\":["
                   "{\"tsClientId\":6,\"x\":103.0,\"y\":200.0,\"z\":30.0,\"distance\":3.0,"
                   "\"muffled\":true,\"isInVehicle\":true}]}");
    game.sync();
    talk(m, 6, 3);
    std::printf("\n- we whisper to clients 5 and 6, then stop whispering to 5\n");
    game.send_text("{\"type\":\"whisperUpdate\",\"add\":[5,6],\"remove\":[]}");
    game.send_text("{\"type\":\"whisperUpdate\",\"remove\":[5]}");
    game.sync();
    std::printf("\n- client 5 speaks over the radio, then puts it away\n");
    game.send_text("{\"type\":\"audioFilter\",\"clientId\":5,\"filter\":\"radio\"}");
    game.sync();
    talk(m, 5, 4);
    game.send_text("{\"type\":\"audioFilter\",\"clientId\":5,\"filter\":\"none\"}");
    game.sync();
    talk(m, 5, 0);

    std::printf("\nThe voice client disconnects from the server and unloads the plug-in:\n");
    m.onConnectStatusChangeEvent(1, 0, 0);
    m.shutdown();
    game.close();
    plugin_unload(&m);
    size_t n = recorder::calls().size();
    recorder::set_listener(nullptr);
    std::printf("\nDone: %zu host calls; voices placed, volumes set by distance, whisper list kept, "
                "filters applied.\n",
                n);
    return 0;
}
