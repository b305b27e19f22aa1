// What it measures: ns per number for the plug-in's number conversion
// (voice_strtod_in with the text's end known, as the message scanner calls
// it), the message scanner around it (json_get_float on {"x":NUMBER}: the
// key pattern, its search and the conversion), glibc's strtod_l in the "C"
// locale and fast_float's from_chars called directly, on:
//   - the numbers of a game's position update, one at a time: 32-bit float
//     coordinates and a facing as JSON.stringify writes them;
//   - "game mix": every number of a 256-player game message in turn, so the
//     branches cannot learn one text;
//   - the short form (-1034.52) and "short mix", every number of a
//     256-player message in the short form.
// Goal: a 17-digit number in at most 30 ns (ours, on each 17-digit text and
// on the game mix). Each figure is the fastest of 7 repetitions: on a shared
// machine other load only ever adds time.
//
// Run it with:  build/native/bin/bench_number
// (or tools/bench.sh for every benchmark).
#include "voice.h"
#include "voice_number.h"

#include "bench_common.h"

#include <benchmark/benchmark.h>
#include <fast_float/fast_float.h>

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The texts of one case, each NUL-terminated, with its end.
struct Case {
    std::string name;
    std::vector<std::string> texts;
    bool seventeen = false; // a text of 17 significant digits, a case of the goal
};

// Every number of a message: what follows each ':' that a digit or '-'
// starts, up to the next ',' or '}'.
std::vector<std::string> numbers_of(const std::string &message) {
    std::vector<std::string> out;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != ':') continue;
        const char c = message[i + 1];
        if (c != '-' && (c < '0' || c > '9')) continue;
        const size_t end = message.find_first_of(",}", i + 1);
        out.push_back(message.substr(i + 1, end - i - 1));
    }
    return out;
}

std::vector<Case> cases() {
    std::vector<Case> c = {
        {"-988.0440063476562", {"-988.0440063476562"}, true},
        {"-2720.27685546875", {"-2720.27685546875"}, false},
        {"14.681589126586914", {"14.681589126586914"}, true},
        {"-0.9553632140159607", {"-0.9553632140159607"}, true},
        {"-1034.52 (short form)", {"-1034.52"}, false},
    };
    c.push_back({"game mix (256-player message)", numbers_of(bench::position_message(256, bench::Numbers::Game))});
    c.push_back({"short mix (256-player message)", numbers_of(bench::position_message(256, bench::Numbers::Short))});
    return c;
}

enum Kind { OURS, SCANNER, GLIBC, FAST_FLOAT, KINDS };
const char *const kKindNames[KINDS] = {"ours", "scanner", "glibc strtod", "fast_float"};

void Convert(benchmark::State &state, Kind kind, const Case *c) {
    std::vector<std::string> texts = c->texts;
    if (kind == SCANNER)
        for (std::string &t : texts) t = "{\"x\":" + t + "}";
    std::vector<const char *> begin, end;
    for (const std::string &t : texts) {
        begin.push_back(t.c_str());
        end.push_back(t.c_str() + t.size());
    }
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    const size_t n = texts.size();
    size_t i = 0;
    double sum = 0;
    for (auto _ : state) {
        double v = 0;
        switch (kind) {
        case OURS: v = voice_strtod_in(begin[i], end[i], nullptr); break;
        case SCANNER: v = json_get_float(begin[i], "x"); break;
        case GLIBC: v = strtod_l(begin[i], nullptr, c_locale); break;
        case FAST_FLOAT: {
            const char *p = begin[i];
            const bool negative = *p == '-';
            fast_float::from_chars(p + (negative ? 1 : 0), end[i], v);
            if (negative) v = -v;
            break;
        }
        default: break;
        }
        sum += v;
        benchmark::DoNotOptimize(sum);
        if (++i == n) i = 0;
    }
}

class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns; // "ours/<case>" -> the fastest repetition's ns

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "min") continue;
            ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    static const std::vector<Case> all = cases();
    for (const Case &c : all)
        for (int k = 0; k < KINDS; ++k) {
            const std::string name = std::string(kKindNames[k]) + "/" + c.name;
            benchmark::RegisterBenchmark(name.c_str(), Convert, (Kind)k, &c)
                ->Unit(benchmark::kNanosecond)
                ->Repetitions(7)
                ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
                ->DisplayAggregatesOnly(true);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto get = [&](int k, const Case &c) {
        auto it = reporter.ns.find(std::string(kKindNames[k]) + "/" + c.name);
        return it == reporter.ns.end() ? -1.0 : it->second;
    };
    std::printf("\nnumber conversion, ns per number (the fastest of 7 repetitions)\n");
    std::printf("%-32s %9s %9s %13s %11s\n", "text", "ours", "scanner", "glibc strtod", "fast_float");
    for (const Case &c : all) {
        std::printf("%-32s", c.name.c_str());
        for (int k = 0; k < KINDS; ++k) {
            const double t = get(k, c);
            if (t < 0)
                std::printf(" %*s", k == GLIBC ? 13 : k == FAST_FLOAT ? 11 : 9, "-");
            else
                std::printf(" %*.1f", k == GLIBC ? 13 : k == FAST_FLOAT ? 11 : 9, t);
        }
        std::printf("\n");
    }
    for (const Case &c : all) {
        if (!c.seventeen && c.name.rfind("game mix", 0) != 0) continue;
        const double t = get(OURS, c);
        if (t >= 0)
            std::printf("goal, a 17-digit number in at most 30 ns (%s): %.1f ns, %.2fx: %s\n", c.name.c_str(), t, t / 30.0,
                        t <= 30.0 ? "met" : "NOT met");
    }
    return 0;
}
