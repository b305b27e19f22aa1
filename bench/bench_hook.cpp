// bench_hook: the playback hook's cost as the host pays it, with the plug-in
// loaded by file through its exports, a counting host table, a voice session
// on connection 1 and a page over loopback that says hello with the gate and
// places 40 voices:
//   heard     8 in reach: 2 plain, 2 muffled (the muffled low-pass), 2 radio
//             partners and 2 phone partners (both at distance 0, the radio
//             with its filter);
//   silenced  32 out of reach (40 to 100 m), plain ("far") or every other one
//             muffled behind a wall ("far, half muffled").
// A round is one 20 ms mono block (960 samples of speech-like noise) of each
// voice, copied into the block and then given to the hook; the copy alone is
// measured beside it (the hook's own share is the difference). The figure is
// the median over rounds, in ns per round, and the median of that over
// repetitions that alternate between the plug-ins given, so that two builds
// are compared in one sitting. A plug-in that knows no gate hears every
// voice (the far ones at -40 dB through the host's volume): the same
// messages measure today's hook. Goal: the 40 voices within 5 % of today's.
//
// Run:  build/native/bin/bench_hook [--quick] [--plugin PATH [--plugin PATH2]]
//       (or tools/bench.sh); it starts the plug-in on its fixed port 17814.
#include "bench_common.h"
#include "hostkit/plugin_module.h"
#include "hostkit/ws_client.h"
#include "platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef QEM_PLUGIN_PATH
#define QEM_PLUGIN_PATH "qem_voice.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 960;

struct Voice {
    anyID id;
    double distance;
    bool muffled, radio;
};

// 2..9 heard, 10..41 silenced; `half_muffled` muffles every other far one.
std::vector<Voice> scene(bool half_muffled) {
    std::vector<Voice> v = {{2, 3, false, false}, {3, 6, false, false}, {4, 3, true, false}, {5, 5, true, false},
                            {6, 0, false, true},  {7, 0, false, true},  {8, 0, false, false}, {9, 0, false, false}};
    for (int i = 0; i < 32; ++i) v.push_back({(anyID)(10 + i), 40.0 + 2.0 * i, half_muffled && i % 2 == 1, false});
    return v;
}

std::string update(const std::vector<Voice> &voices) {
    std::string s = R"({"type":"positionUpdate","player":{"position":{"x":-988.0440063476562,"y":205.3000030517578,)"
                    R"("z":30.5},"direction":{"x":0,"y":1,"z":0},"isInVehicle":false},"voiceRange":15,)"
                    R"("nearbyPlayers":[)";
    for (size_t i = 0; i < voices.size(); ++i) {
        const Voice &v = voices[i];
        if (i) s += ",";
        s += R"({"tsClientId":)" + std::to_string(v.id) + R"(,"x":)" + bench::js_number(-988.0440063476562 + v.distance) +
             R"(,"y":205.3000030517578,"z":30.5,"distance":)" + bench::js_number(v.distance) +
             R"(,"muffled":)" + (v.muffled ? "true" : "false") + R"(,"isInVehicle":false})";
    }
    return s + "]}";
}

std::vector<short> speech(uint32_t seed) {
    std::vector<short> b(kSamples);
    uint32_t s = seed * 2654435761u + 7u;
    double lp = 0;
    for (int i = 0; i < kSamples; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        lp += 0.3 * ((double)((int32_t)(s % 65536u) - 32768) - lp);
        double v = 1.6 * lp;
        b[(size_t)i] = (short)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return b;
}

struct Case {
    const char *name;
    bool half_muffled;
    int first, count; // voices [first, first + count) of the scene
};
const Case kCases[] = {
    {"40 voices: 8 heard, 32 far", false, 0, 40},
    {"8 heard only", false, 0, 8},
    {"32 far only", false, 8, 32},
    {"40 voices: 8 heard, 32 far, half muffled", true, 0, 40},
    {"32 far, half muffled, only", true, 8, 32},
};
constexpr int kCaseCount = sizeof kCases / sizeof kCases[0];

// ns per round: the median over `rounds` rounds; with `hook` false the copy
// alone.
double measure(PluginModule &m, const std::vector<Voice> &voices, const Case &c, int rounds, bool hook) {
    std::vector<std::vector<short>> input;
    for (int i = 0; i < c.count; ++i) input.push_back(speech(voices[(size_t)(c.first + i)].id));
    std::vector<short> block(kSamples);
    std::vector<double> ns;
    long long sink = 0;
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < c.count; ++i) {
            std::memcpy(block.data(), input[(size_t)i].data(), sizeof(short) * kSamples);
            if (hook) m.onEditPlaybackVoiceDataEvent(1, voices[(size_t)(c.first + i)].id, block.data(), kSamples, 1);
            sink += block[(size_t)(r % kSamples)];
        }
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    if (sink == 42) std::printf(" ");
    return bench::median(ns);
}

bool setup(PluginModule &m, WsClient &c, const std::vector<Voice> &voices) {
    if (!c.connect(17814, 30000) || !c.handshake()) return false;
    if (!c.send_text(R"({"type":"hello","protocol":1,"gate":true})")) return false;
    if (!c.send_text(update(voices))) return false;
    for (const Voice &v : voices)
        if (v.radio && !c.send_text(R"({"type":"audioFilter","clientId":)" + std::to_string(v.id) + R"(,"filter":"radio"})"))
            return false;
    (void)m;
    return c.sync();
}

// One repetition of every case on one plug-in: [case][0] the hook, [1] the copy.
bool run_plugin(const std::string &path, int rounds, double out[kCaseCount][2]) {
    HostedPlugin p;
    std::string why;
    if (!hosted_open(&p, path, bench::counting_table(), "bench-hook", &why)) {
        std::fprintf(stderr, "bench_hook: %s\n", why.c_str());
        return false;
    }
    for (int attempt = 0; attempt < 30 && !hosted_init(&p); ++attempt) {
        hosted_shutdown(&p);
        plat_sleep_ms(1000);
    }
    if (!p.inited) {
        std::fprintf(stderr, "bench_hook: port 17814 stayed busy\n");
        hosted_close(&p);
        return false;
    }
    p.m.onConnectStatusChangeEvent(1, TS3_STATUS_CONNECTION_ESTABLISHED, 0);
    bool ok = true;
    for (bool half : {false, true}) {
        const std::vector<Voice> voices = scene(half);
        WsClient c;
        if (!setup(p.m, c, voices)) {
            std::fprintf(stderr, "bench_hook: the page could not connect and place its voices\n");
            ok = false;
            break;
        }
        for (int k = 0; k < kCaseCount; ++k) {
            if (kCases[k].half_muffled != half) continue;
            out[k][0] = measure(p.m, voices, kCases[k], rounds, true);
            out[k][1] = measure(p.m, voices, kCases[k], rounds, false);
        }
        c.close();
    }
    hosted_close(&p);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false;
    std::vector<std::string> plugins;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc)
            plugins.push_back(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_hook [--quick] [--plugin PATH [--plugin PATH2]]\n");
            return 2;
        }
    }
    if (plugins.empty()) plugins.push_back(QEM_PLUGIN_PATH);
    const int rounds = quick ? 2000 : 20000, reps = quick ? 3 : 7;
    std::vector<std::vector<double>> hook((size_t)kCaseCount * plugins.size()), copy(hook.size());
    for (int r = 0; r < reps; ++r) {
        for (size_t p = 0; p < plugins.size(); ++p) {
            double out[kCaseCount][2] = {};
            if (!run_plugin(plugins[p], rounds, out)) return 1;
            for (int k = 0; k < kCaseCount; ++k) {
                hook[p * kCaseCount + (size_t)k].push_back(out[k][0]);
                copy[p * kCaseCount + (size_t)k].push_back(out[k][1]);
            }
        }
    }
    std::printf("The playback hook, ns per round of 20 ms mono blocks (median of %d x %d rounds); "
                "hook = round - copy\n",
                reps, rounds);
    for (size_t p = 0; p < plugins.size(); ++p) std::printf("  [%zu] %s\n", p, plugins[p].c_str());
    std::printf("%-44s %6s %10s %10s %10s %9s\n", "case", "plugin", "round", "copy", "hook", "vs [0]");
    for (int k = 0; k < kCaseCount; ++k) {
        double base = 0;
        for (size_t p = 0; p < plugins.size(); ++p) {
            const double round = bench::median(hook[p * kCaseCount + (size_t)k]);
            const double cp = bench::median(copy[p * kCaseCount + (size_t)k]);
            if (p == 0) base = round;
            std::printf("%-44s %6zu %10.0f %10.0f %10.0f %8.1f%%\n", p == 0 ? kCases[k].name : "", p, round, cp,
                        round - cp, base > 0 ? 100.0 * (round - base) / base : 0.0);
        }
    }
    if (plugins.size() > 1) {
        const double base = bench::median(hook[0]), ours = bench::median(hook[(size_t)kCaseCount]);
        const double change = 100.0 * (ours - base) / base;
        std::printf("goal: the hook with 8 heard and 32 kept out within 5 %% of [0]: %+.1f %% (%s)\n", change,
                    change <= 5.0 ? "met" : "NOT met");
    }
    return 0;
}
