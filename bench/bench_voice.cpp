// What it measures: voice_process_message for one positionUpdate message with
// 1, 16, 64 and 256 nearby players, against a host table whose ten used
// entries do nothing and return 0 (the session is started with voice_init,
// so every player costs its three host calls and its filter level). The time
// column is microseconds per message; the "per_player" counter is the same
// time divided by the number of players, which should stay flat as the list
// grows.
//
// Run it with:  build/native/bin/bench_voice
// (or tools/bench.sh for every benchmark; --benchmark_filter=Position/64 for
// one list size).
#include "voice.h"

#include "audio_filter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

uint64 handlers[2] = {1, 0};

unsigned noop_freeMemory(void *) { return 0; }
unsigned noop_logMessage(const char *, int, const char *, uint64) { return 0; }
unsigned noop_setClientVolumeModifier(uint64, anyID, float) { return 0; }
unsigned noop_listener(uint64, const TS3_VECTOR *, const TS3_VECTOR *, const TS3_VECTOR *) { return 0; }
unsigned noop_settings(uint64, float, float) { return 0; }
unsigned noop_place(uint64, anyID, const TS3_VECTOR *) { return 0; }
unsigned noop_whisper(uint64, anyID, const uint64 *, const anyID *, const char *) { return 0; }
unsigned noop_getClientID(uint64, anyID *id) {
    *id = 1;
    return 0;
}
unsigned noop_handlers(uint64 **out) {
    *out = handlers;
    return 0;
}
void noop_print(const char *) {}

const TS3Functions *noop_table() {
    static TS3Functions table;
    std::memset(&table, 0, sizeof table);
    table.freeMemory = noop_freeMemory;
    table.logMessage = noop_logMessage;
    table.setClientVolumeModifier = noop_setClientVolumeModifier;
    table.systemset3DListenerAttributes = noop_listener;
    table.systemset3DSettings = noop_settings;
    table.channelset3DAttributes = noop_place;
    table.requestClientSetWhisperList = noop_whisper;
    table.getClientID = noop_getClientID;
    table.getServerConnectionHandlerList = noop_handlers;
    table.printMessageToCurrentTab = noop_print;
    return &table;
}

// A message as the game client writes it: the local player, the range and
// `players` nearby players, every third one muffled and every fifth in a
// vehicle.
std::string position_message(int players) {
    std::string text = "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":-1034.52,\"y\":-2733.18,"
                       "\"z\":13.76},\"direction\":{\"x\":0.7071,\"y\":0.7071,\"z\":0.0},"
                       "\"isInVehicle\":true},\"voiceRange\":15.0,\"nearbyPlayers\":[";
    for (int i = 0; i < players; ++i) {
        char entry[256];
        std::snprintf(entry, sizeof entry,
                      "%s{\"tsClientId\":%d,\"x\":%.2f,\"y\":%.2f,\"z\":13.76,\"distance\":%.2f,"
                      "\"muffled\":%s,\"isInVehicle\":%s}",
                      i ? "," : "", i + 2, -1030.0 + i * 0.25, -2730.0 - i * 0.5, (i % 20) * 0.8,
                      i % 3 == 0 ? "true" : "false", i % 5 == 0 ? "true" : "false");
        text += entry;
    }
    return text + "]}";
}

void Position(benchmark::State &state) {
    const int players = (int)state.range(0);
    const std::string text = position_message(players);
    audio_filter_init();
    voice_init(noop_table());
    for (auto _ : state) voice_process_message(text.c_str());
    voice_shutdown();
    state.counters["per_player"] =
        benchmark::Counter((double)players, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
    state.counters["bytes"] = (double)text.size();
}

} // namespace

BENCHMARK(Position)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
