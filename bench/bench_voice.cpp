// What it measures: voice_process_message for one positionUpdate message with
// 1, 16, 64 and 256 nearby players, against a host table whose ten used
// entries do nothing and return 0 (the session is started with voice_init,
// so every player costs its three host calls and its filter level), beside
// two JSON libraries that a handler would otherwise be built on, reading the
// same fields from the same message text:
//   nlohmann-json  json::parse into its document, then every field by key;
//   simdjson       its on-demand parser (reused), every field by key, from a
//                  padded copy of the message made once outside the loop.
// The peers only extract the fields (type, listener position and facing, the
// local vehicle flag, the range, and per player the ID, position, distance
// and the two flags) into a struct; ours also computes the volumes and makes
// the host calls, so the comparison is in the peers' favour.
//
// Two kinds of message, each at every size: "game", numbers as a game's page
// writes them (32-bit floats through JSON.stringify, mostly 16 or 17
// significant digits), and "short", two decimals as a hand-written test
// message has them.
//
// The time column is microseconds per message; the "per_player" counter is
// the same time divided by the number of players, which should stay flat as
// the list grows. The tables at the end give the median of the repetitions,
// the ratios to nlohmann-json and simdjson, the goals on game numbers (at 16,
// 64 and 256 players: at most 0.1x nlohmann-json and at most 1.0x simdjson)
// and whether the time grows linearly with the players (t(4n) within
// 4.4 t(n)).
//
// Run it with:  build/native/bin/bench_voice
// (or tools/bench.sh for every benchmark; --benchmark_filter=Position/game/64
// for one kind and list size).
#include "voice.h"

#include "audio_filter.h"
#include "bench_common.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#if QEM_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#if QEM_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

const int kSizes[] = {1, 16, 64, 256};

void set_counters(benchmark::State &state, int players, size_t bytes) {
    state.counters["per_player"] =
        benchmark::Counter((double)players, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
    state.counters["bytes"] = (double)bytes;
}

void Position(benchmark::State &state, bench::Numbers numbers) {
    const int players = (int)state.range(0);
    const std::string text = bench::position_message(players, numbers);
    static const TS3Functions table = bench::counting_table();
    audio_filter_init();
    voice_init(&table);
    for (auto _ : state) voice_process_message(text.c_str());
    voice_shutdown();
    set_counters(state, players, text.size());
}

// What the peers read out of a message.
struct PlayerFields {
    long long id = 0;
    double x = 0, y = 0, z = 0, distance = 0;
    bool muffled = false, inVehicle = false;
};
struct MessageFields {
    std::string_view type;
    double px = 0, py = 0, pz = 0, dx = 0, dy = 0, dz = 0, range = 0;
    bool inVehicle = false;
    int count = 0;
    PlayerFields players[256];
};

#if QEM_BENCH_NLOHMANN
void PositionNlohmann(benchmark::State &state, bench::Numbers numbers) {
    const int players = (int)state.range(0);
    const std::string text = bench::position_message(players, numbers);
    MessageFields out;
    for (auto _ : state) {
        const nlohmann::json j = nlohmann::json::parse(text);
        out.type = j.at("type").get_ref<const std::string &>();
        const nlohmann::json &player = j.at("player");
        const nlohmann::json &pos = player.at("position");
        out.px = pos.at("x").get<double>();
        out.py = pos.at("y").get<double>();
        out.pz = pos.at("z").get<double>();
        const nlohmann::json &dir = player.at("direction");
        out.dx = dir.at("x").get<double>();
        out.dy = dir.at("y").get<double>();
        out.dz = dir.at("z").get<double>();
        out.inVehicle = player.at("isInVehicle").get<bool>();
        out.range = j.at("voiceRange").get<double>();
        out.count = 0;
        for (const nlohmann::json &p : j.at("nearbyPlayers")) {
            PlayerFields &f = out.players[out.count++ & 255];
            f.id = p.at("tsClientId").get<long long>();
            f.x = p.at("x").get<double>();
            f.y = p.at("y").get<double>();
            f.z = p.at("z").get<double>();
            f.distance = p.at("distance").get<double>();
            f.muffled = p.at("muffled").get<bool>();
            f.inVehicle = p.at("isInVehicle").get<bool>();
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    if (out.count != players) state.SkipWithError("nlohmann-json read the wrong number of players");
    set_counters(state, players, text.size());
}
#endif

#if QEM_BENCH_SIMDJSON
void PositionSimdjson(benchmark::State &state, bench::Numbers numbers) {
    const int players = (int)state.range(0);
    const std::string text = bench::position_message(players, numbers);
    const simdjson::padded_string json(text);
    simdjson::ondemand::parser parser;
    MessageFields out;
    bool ok = true;
    for (auto _ : state) {
        simdjson::ondemand::document doc = parser.iterate(json);
        ok &= doc["type"].get_string().get(out.type) == simdjson::SUCCESS;
        simdjson::ondemand::object player = doc["player"].get_object();
        simdjson::ondemand::object pos = player["position"].get_object();
        out.px = pos["x"].get_double();
        out.py = pos["y"].get_double();
        out.pz = pos["z"].get_double();
        simdjson::ondemand::object dir = player["direction"].get_object();
        out.dx = dir["x"].get_double();
        out.dy = dir["y"].get_double();
        out.dz = dir["z"].get_double();
        out.inVehicle = player["isInVehicle"].get_bool();
        out.range = doc["voiceRange"].get_double();
        out.count = 0;
        for (simdjson::ondemand::object p : doc["nearbyPlayers"].get_array()) {
            PlayerFields &f = out.players[out.count++ & 255];
            f.id = p["tsClientId"].get_int64();
            f.x = p["x"].get_double();
            f.y = p["y"].get_double();
            f.z = p["z"].get_double();
            f.distance = p["distance"].get_double();
            f.muffled = p["muffled"].get_bool();
            f.inVehicle = p["isInVehicle"].get_bool();
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    if (!ok || out.count != players) state.SkipWithError("simdjson read the wrong fields");
    set_counters(state, players, text.size());
}
#endif

// Median time per message of every case, in microseconds, for the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> us; // "Position/16" -> median us

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            us[name] = r.GetAdjustedRealTime(); // in the run's unit: microseconds
        }
    }
};

// The table of one number form; returns whether its goals are met.
void print_table(const std::map<std::string, double> &us, bench::Numbers numbers) {
    const std::string form = bench::numbers_name(numbers);
    auto get = [&](const char *fn, int n) {
        auto it = us.find(std::string(fn) + "/" + form + "/" + std::to_string(n));
        return it == us.end() ? -1.0 : it->second;
    };
    std::printf("\nposition update, %s numbers, median us per message (per player in brackets)\n", form.c_str());
    std::printf("%7s %22s %22s %22s %8s %8s\n", "players", "voice_process_message", "nlohmann-json", "simdjson",
                "ours/nl", "ours/sj");
    for (int n : kSizes) {
        const double o = get("Position", n), nl = get("PositionNlohmann", n), sj = get("PositionSimdjson", n);
        char a[64], b[64], c[64], r1[32] = "-", r2[32] = "-";
        auto cell = [n](char *s, double t) {
            if (t < 0)
                std::snprintf(s, 64, "-");
            else
                std::snprintf(s, 64, "%.3f (%.3f)", t, t / n);
        };
        cell(a, o);
        cell(b, nl);
        cell(c, sj);
        if (o > 0 && nl > 0) std::snprintf(r1, sizeof r1, "%.3f", o / nl);
        if (o > 0 && sj > 0) std::snprintf(r2, sizeof r2, "%.2f", o / sj);
        std::printf("%7d %22s %22s %22s %8s %8s\n", n, a, b, c, r1, r2);
    }
    // The goals hold on what a game sends: 16 players and more.
    if (numbers == bench::Numbers::Game) {
        for (int n : {16, 64, 256}) {
            const double o = get("Position", n), nl = get("PositionNlohmann", n), sj = get("PositionSimdjson", n);
            if (o > 0 && nl > 0)
                std::printf("goal, position update (game numbers, %d players) at most 0.1x nlohmann-json: %.3fx %s\n", n,
                            o / nl, o / nl <= 0.1 ? "met" : "NOT met");
            if (o > 0 && sj > 0)
                std::printf("goal, position update (game numbers, %d players) at most 1.0x simdjson on-demand: %.2fx %s\n",
                            n, o / sj, o / sj <= 1.0 ? "met" : "NOT met");
        }
    }
    // Linear in players: quadrupling the list at most 4.4 times the time.
    const double t16 = get("Position", 16), t64 = get("Position", 64), t256 = get("Position", 256);
    if (t16 > 0 && t64 > 0 && t256 > 0) {
        const bool linear = t64 / t16 <= 4.4 && t256 / t64 <= 4.4;
        std::printf("linear in players (%s numbers): t(64)/t(16) = %.2f, t(256)/t(64) = %.2f: %s\n", form.c_str(),
                    t64 / t16, t256 / t64, linear ? "yes" : "NO");
    }
}

} // namespace

int main(int argc, char **argv) {
    const bench::Numbers forms[] = {bench::Numbers::Game, bench::Numbers::Short};
    auto add = [](const char *name, void (*fn)(benchmark::State &, bench::Numbers), bench::Numbers numbers) {
        const std::string full = std::string(name) + "/" + bench::numbers_name(numbers);
        benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(full.c_str(), fn, numbers);
        for (int n : kSizes) b->Arg(n);
        b->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
    };
    for (bench::Numbers numbers : forms) {
        add("Position", Position, numbers);
#if QEM_BENCH_NLOHMANN
        add("PositionNlohmann", PositionNlohmann, numbers);
#endif
#if QEM_BENCH_SIMDJSON
        add("PositionSimdjson", PositionSimdjson, numbers);
#endif
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (bench::Numbers numbers : forms) print_table(reporter.us, numbers);
    return 0;
}
