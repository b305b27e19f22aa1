// The demo: the plug-in loaded as the voice client loads it, a scripted game
// client on its WebSocket, and every host call shown as the host sees it.
// Each step also checks itself: the host calls that its messages and events
// cause, in order, and which filter the talking player's voice was heard
// through (the host toolkit's filter probe). A
// step that comes out otherwise is shown with what was expected, and the
// demo ends with exit code 1.
#include "hostkit/filter_probe.h"
#include "hostkit/plugin_module.h"
#include "hostkit/ws_client.h"
#include "support/host_recorder.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;
const anyID kOwnClient = 42;

// run_demo sets this as the recorder's listener, so its lines appear among the demo's own as the
// calls are made. Which fields hold the arguments depends on the function index.
void show(const HostCall &c) {
    switch (c.index) {
    case QEM_TS3_INDEX(logMessage):
        std::printf("  [log %s] %s\n", c.level == TS3_LOG_ERROR ? "error" : "info", c.text.c_str());
        break;
    case QEM_TS3_INDEX(printMessageToCurrentTab): std::printf("  [chat] %s\n", c.text.c_str()); break;
    case QEM_TS3_INDEX(systemset3DListenerAttributes):
        std::printf("  host: listener at (%.1f, %.1f, %.1f) facing (%g, %g, %g)\n", c.vec[0].x,
                    c.vec[0].y, c.vec[0].z, c.vec[1].x, c.vec[1].y, c.vec[1].z);
        break;
    case QEM_TS3_INDEX(channelset3DAttributes):
        std::printf("  host: client %u at (%.1f, %.1f, %.1f)\n", c.client, c.vec[0].x, c.vec[0].y,
                    c.vec[0].z);
        break;
    case QEM_TS3_INDEX(setClientVolumeModifier):
        std::printf("  host: client %u: volume %.1f dB\n", c.client, c.value[0]);
        break;
    case QEM_TS3_INDEX(systemset3DSettings):
        std::printf("  host: 3D settings on connection %llu: distance factor %g, rolloff %g\n",
                    (unsigned long long)c.handler, c.value[0], c.value[1]);
        break;
    case QEM_TS3_INDEX(requestClientSetWhisperList): {
        std::string l;
        for (size_t i = 0; i < c.list.size(); ++i) l += (i ? ", " : "") + std::to_string(c.list[i]);
        std::printf("  host: whisper list -> %s\n", c.list_null ? "(cleared)" : l.c_str());
        break;
    }
    default: break; // ID and list look-ups, frees
    }
    std::fflush(stdout);
}

// Sums in double: two squares of -32768 already exceed a 32-bit int. n must be above zero, as 0 /
// 0 would give NaN.
double rms(const short *s, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += (double)s[i] * s[i];
    return std::sqrt(sum / n);
}

// The filters a step may name, as the filter probe numbers them.
struct FilterName {
    const char *name;
    int level;
};
// run_demo compares these names as text with Step::filter, so a step must spell its filter as it
// stands here.
const FilterName kFilterNames[] = {{"none", filter_probe::kNone},       {"light", filter_probe::kLight},
                                   {"muffled", filter_probe::kMuffled}, {"vehicle", filter_probe::kVehicle},
                                   {"radio", filter_probe::kRadio}};

const char *filter_name(int level) {
    for (const FilterName &f : kFilterNames)
        if (f.level == level) return f.name;
    return "unrecognised";
}

// A 960-sample block of a 1 kHz tone plus a 6 kHz overtone through the hook:
// the name of the filter it was heard through ("none": it came back
// unchanged; "unrecognised": filtered like no level).
std::string talk(PluginModule &m, anyID client) {
    // At 48000 samples per second the tones have periods of 48 and 8 samples, so the 480 samples
    // of the second half hold exactly 10 and 60 of them.
    const double kTones[] = {1000.0, 6000.0}; // whole periods in the block's second half
    short block[960], before[960];
    // The hook edits block in place, so before keeps the input for the comparison. The two
    // amplitudes add up to at most 12000, well inside a short.
    for (int i = 0; i < 960; ++i)
        before[i] = block[i] = (short)(8000.0 * std::sin(2 * kPi * kTones[0] * i / 48000.0) +
                                       4000.0 * std::sin(2 * kPi * kTones[1] * i / 48000.0));
    m.onEditPlaybackVoiceDataEvent(1, client, block, 960, 1);
    const char *heard = filter_name(filter_probe::classify(before, block, 960, kTones, 2, 480));
    std::printf("  voice of client %u: level %.0f -> %.0f RMS, heard through filter %s\n", client, rms(before, 960),
                rms(block, 960), heard);
    return heard;
}

// players is the inside of the JSON array, objects joined by commas; an empty text gives an empty
// array. Our own player stays at (100, 200, 30) facing +y with range 15, which kListener and the
// expected volumes rely on.
std::string position(const char *players) {
    return std::string("{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":100.0,\"y\":200.0,"
                       "\"z\":30.0},\"direction\":{\"x\":0.0,\"y\":1.0,\"z\":0.0},\"isInVehicle\":false},"
                       "\"voiceRange\":15.0,\"nearbyPlayers\":[") +
           players + "]}";
}

// The listener call that position() leads to. The host takes height as its second coordinate, so
// the game's (100, 200, 30) becomes (100, 30, 200) and the direction (0, 1, 0) becomes (0, 0, 1);
// the last vector points up.
const char *const kListener = "systemset3DListenerAttributes(1, (100, 30, 200), (0, 0, 1), (0, 1, 0))";

// One step of the game session: what the game client sends, the host calls
// that must follow (as HostCall::describe writes them), and who talks then
// with which filter (a name of kFilterNames; "none": the voice comes back
// unchanged).
struct Step {
    const char *title;
    std::vector<std::string> messages;
    // The complete list in order; an empty one means that the messages must cause no host call.
    std::vector<std::string> calls;
    anyID talker; // 0: nobody
    const char *filter;
};

const std::vector<Step> &steps() {
    static const std::vector<Step> s = {
        {"client 5 stands 7.5 m east, client 6 is 12 m north behind a wall",
         {position("{\"tsClientId\":5,\"x\":107.5,\"y\":200.0,\"z\":30.0,\"distance\":7.5,\"muffled\":false},"
                   "{\"tsClientId\":6,\"x\":100.0,\"y\":212.0,\"z\":30.0,\"distance\":12.0,\"muffled\":true}")},
         {kListener, "channelset3DAttributes(1, 5, (107.5, 30, 200))", "setClientVolumeModifier(1, 5, -10)",
          "channelset3DAttributes(1, 6, (100, 30, 212))", "setClientVolumeModifier(1, 6, -40)"},
         5, "none"},
        {"client 5 comes close, client 6 walks around the wall",
         {position("{\"tsClientId\":5,\"x\":101.0,\"y\":200.0,\"z\":30.0,\"distance\":1.0,\"muffled\":false},"
                   "{\"tsClientId\":6,\"x\":100.0,\"y\":206.0,\"z\":30.0,\"distance\":6.0,\"muffled\":false}")},
         {kListener, "channelset3DAttributes(1, 5, (101, 30, 200))", "setClientVolumeModifier(1, 5, -0.177777797)",
          "channelset3DAttributes(1, 6, (100, 30, 206))", "setClientVolumeModifier(1, 6, -6.40000057)"},
         5, "none"},
        {"we sit in a car with client 6 in the car beside us (both in vehicles, muffled)",
         {"{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":100.0,\"y\":200.0,\"z\":30.0},"
          "\"isInVehicle\":true},\"voiceRange\":15.0,\"nearbyPlayers\":[{\"tsClientId\":6,\"x\":103.0,"
          "\"y\":200.0,\"z\":30.0,\"distance\":3.0,\"muffled\":true,\"isInVehicle\":true}]}"},
         {kListener, "channelset3DAttributes(1, 6, (103, 30, 200))", "setClientVolumeModifier(1, 6, -16.6000004)"},
         6, "vehicle"},
        {"we whisper to clients 5 and 6, then stop whispering to 5",
         {"{\"type\":\"whisperUpdate\",\"add\":[5,6],\"remove\":[]}", "{\"type\":\"whisperUpdate\",\"remove\":[5]}"},
         {"getClientID(1)", "requestClientSetWhisperList(1, 42, null, [5, 6, 0], null)", "getClientID(1)",
          "requestClientSetWhisperList(1, 42, null, [6, 0], null)"},
         0, ""},
        {"client 5 speaks over the radio", {"{\"type\":\"audioFilter\",\"clientId\":5,\"filter\":\"radio\"}"}, {}, 5,
         "radio"},
        {"client 5 puts the radio away", {"{\"type\":\"audioFilter\",\"clientId\":5,\"filter\":\"none\"}"}, {}, 5,
         "none"},
    };
    return s;
}

// first is a number of calls taken earlier from the same recording; a recorder::reset in between
// would make it point at the wrong call. With nothing recorded since, the result is empty.
std::vector<std::string> calls_since(size_t first) {
    std::vector<HostCall> all = recorder::calls();
    std::vector<std::string> out;
    for (size_t i = first; i < all.size(); ++i) out.push_back(all[i].describe());
    return out;
}

// Compares the host calls since `first` with `want`; shows the difference.
bool expect_calls(size_t first, const std::vector<std::string> &want) {
    std::vector<std::string> got = calls_since(first);
    // Compares the whole lists, so a missing, extra or reordered call fails just as a wrong
    // argument does.
    if (got == want) return true;
    std::printf("  CHECK FAILED: the host calls differ\n    got:\n");
    for (const std::string &c : got) std::printf("      %s\n", c.c_str());
    std::printf("    want:\n");
    for (const std::string &c : want) std::printf("      %s\n", c.c_str());
    return false;
}

} // namespace

// Returns 2 when the module cannot be loaded, 1 when the server, the game connection or a check
// fails, and 0 otherwise. The recorder is set up before the module is opened, so it can show and
// answer calls from the start.
int run_demo(const std::string &module_path) {
    recorder::reset();
    recorder::set_listener(show);
    HostAnswers a;
    a.own_client_id = kOwnClient;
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
    int failed = 0;
    std::printf("\nThe voice client connects to a server (we are client %u):\n", kOwnClient);
    // Counted after init, so that the calls init made are not compared with the connect event's
    // list.
    size_t first = recorder::calls().size();
    m.onConnectStatusChangeEvent(1, TS3_STATUS_CONNECTION_ESTABLISHED, 0);
    // Compared without waiting: the event has to make its calls before it returns. A mismatch adds
    // 1 to failed and the demo goes on.
    failed += !expect_calls(first, {"logMessage(\"QEM Voice: Verbunden mit Server\", 4, \"QEM Voice\", 0)",
                                    "getServerConnectionHandlerList", "freeMemory", "systemset3DSettings(1, 1, 1.5)",
                                    "getClientID(1)",
                                    "printMessageToCurrentTab(\"[QEM Voice] Verbunden (Client-ID: 42)\")"});

    WsClient game;
    if (!game.connect(17814) || !game.handshake()) {
        std::fprintf(stderr, "demo: the game client could not connect\n");
        hosted_close(&p);
        return 1;
    }
    std::printf("\nThe game client connects to ws://127.0.0.1:17814 and walks two players around us:\n");
    for (const Step &step : steps()) {
        std::printf("\n- %s\n", step.title);
        first = recorder::calls().size();
        bool sent = true;
        for (const std::string &text : step.messages) sent = sent && game.send_text(text);
        // The plug-in handles the messages on its server thread, so sync has to return before the
        // calls are compared or the voice is tried; an earlier look could miss some.
        if (!sent || !game.sync()) {
            std::printf("  CHECK FAILED: the game client's connection broke off\n");
            ++failed;
            // Later steps need this connection, so they are skipped, while the disconnect and
            // shutdown below still run.
            break;
        }
        failed += !expect_calls(first, step.calls);
        if (step.talker != 0) {
            const std::string heard = talk(m, step.talker);
            if (heard != step.filter) {
                std::printf("  CHECK FAILED: the voice was heard through filter %s, want %s\n", heard.c_str(),
                            step.filter);
                ++failed;
            }
        }
    }

    std::printf("\nThe voice client disconnects from the server and unloads the plug-in:\n");
    first = recorder::calls().size();
    m.onConnectStatusChangeEvent(1, TS3_STATUS_DISCONNECTED, 0);
    // Client 6 is the one left on the whisper list, so only its volume goes back to 0; client 5
    // was taken off before.
    failed += !expect_calls(first, {"logMessage(\"QEM Voice: Getrennt vom Server\", 4, \"QEM Voice\", 0)",
                                    "getClientID(1)", "requestClientSetWhisperList(1, 42, null, null, null)",
                                    "setClientVolumeModifier(1, 6, 0)"});
    hosted_shutdown(&p);
    game.close();
    hosted_close(&p);
    size_t n = recorder::calls().size();
    recorder::set_listener(nullptr);
    // One step can add two to failed, one for its calls and one for its filter.
    if (failed) {
        std::printf("\ndemo: %d checks failed\n", failed);
        return 1;
    }
    std::printf("\nDone: %zu host calls, each as expected; voices placed, volumes set by distance, whisper "
                "list kept, filters applied.\n",
                n);
    return 0;
}
