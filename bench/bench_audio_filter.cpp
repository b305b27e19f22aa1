// bench_audio_filter: what audio_filter_process costs per sample on a
// 960-frame block (20 ms at 48 kHz), per level, mono and stereo, against the
// bound of the filter's dependency chain (the same float recurrence on a
// local state, nothing else, measured in the same run: no exact
// implementation can beat it).
// - Goals (the tables at the end, from the medians of five runs): process
//   within 1.1x of the chain for the low-pass levels in mono, 1.35x for every
//   other level and layout; the worst silent block of a talk spurt's end
//   within 1.15x of a speech block.
// - Units: ns per sample (a stereo frame is two), TSC cycles per sample
//   (rdtsc around the loop) and core cycles (ns x the core clock, measured
//   with dependent integer adds). Zen 2: 6 core cycles for the low-pass
//   chain, 9 for the radio's.
// - Inputs are speech-like noise copied in before each call (counted in the
//   time: the filter works in place). Silence cases: talk/ (two speech blocks
//   then six silent ones, each timed, each checked against the bare
//   recurrence), silence/ (settled state, where the filter skips),
//   speech+silence/ (one speech block, nine silent), chain-silence/ (the
//   recurrence on zeros from the subnormal state: what silence would cost
//   without the skip).
// - Run: build/native/bin/bench_audio_filter [--benchmark_filter=...] or
//   tools/bench.sh; about three minutes. Pin the CPU frequency.
#include "audio_filter.h"

#include <benchmark/benchmark.h>

#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 960;

struct Level {
    const char *name;
    MuffleLevel level;
    float lpAlpha, hpAlpha; // the level's coefficients, for the chain kernel
};
const Level kLevels[] = {
    {"light", MUFFLE_LIGHT, 0.28196982f, 0.0f},
    {"muffled", MUFFLE_MUFFLED, 0.16412391f, 0.0f},
    {"vehicle", MUFFLE_VEHICLE, 0.09479305f, 0.0f},
    {"radio", MUFFLE_RADIO, 0.28196982f, 0.037786055f},
};

struct Layout {
    const char *name;
    int channels;
};
const Layout kLayouts[] = {{"mono", 1}, {"stereo", 2}};

// Speech-like noise: low-passed white noise under a 4 Hz envelope, peaks near
// full scale. Deterministic.
std::vector<short> speech_like(size_t n, uint32_t seed) {
    std::vector<short> b(n);
    uint32_t s = seed;
    double lp = 0;
    for (size_t i = 0; i < n; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        const double white = static_cast<double>(static_cast<int32_t>(s % 65536u) - 32768);
        lp += 0.3 * (white - lp);
        const double env = 0.55 + 0.45 * std::sin(2 * 3.14159265358979 * 4.0 * static_cast<double>(i) / SAMPLE_RATE);
        double v = 2.2 * env * lp;
        v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        b[i] = static_cast<short>(v);
    }
    return b;
}

// TSC ticks of the measured loop: read before and after `for (auto _ : state)`.
struct Ticks {
    uint64_t start = __rdtsc();
    double per(const benchmark::State &state, int64_t samples_per_iteration) const {
        const double iterations = static_cast<double>(state.iterations());
        return static_cast<double>(__rdtsc() - start) / (iterations * static_cast<double>(samples_per_iteration));
    }
};

void set_per_sample(benchmark::State &state, int64_t samples_per_iteration, const Ticks &ticks) {
    state.counters["cyc/sample"] = ticks.per(state, samples_per_iteration);
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(samples_per_iteration),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * samples_per_iteration);
}

anyID client_for(const Level &l, const Layout &o, int group) {
    return static_cast<anyID>(100 * group + 10 * l.level + o.channels);
}

void process(benchmark::State &state, const Level &l, const Layout &o) {
    const size_t n = static_cast<size_t>(kFrames) * o.channels;
    const std::vector<short> source = speech_like(n, 1234);
    std::vector<short> block(n);
    const anyID client = client_for(l, o, 1);
    audio_filter_set_muffle(client, l.level);
    const Ticks ticks;
    for (auto _ : state) {
        std::memcpy(block.data(), source.data(), n * sizeof(short));
        audio_filter_process(client, block.data(), kFrames, o.channels);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    set_per_sample(state, static_cast<int64_t>(n), ticks);
}

// The bare recurrence of the level's filter, per channel, on float input:
// the state stays in locals for the block, as in the filter.
struct Chain {
    float lp = 0, hpIn = 0, hpOut = 0;
};

[[gnu::noinline]] void low_pass_chain(const float *x, size_t n, int width, float a, float b, Chain *c) {
    if (width == 1) {
        float lp = c[0].lp;
        for (size_t i = 0; i < n; ++i) lp = x[i] * a + lp * b;
        c[0].lp = lp;
    } else {
        float lp0 = c[0].lp, lp1 = c[1].lp;
        for (size_t i = 0; i < n; i += 2) {
            lp0 = x[i] * a + lp0 * b;
            lp1 = x[i + 1] * a + lp1 * b;
        }
        c[0].lp = lp0;
        c[1].lp = lp1;
    }
}

[[gnu::noinline]] void radio_chain(const float *x, size_t n, int width, float a, float b, float hb, Chain *c) {
    if (width == 1) {
        float lp = c[0].lp, in = c[0].hpIn, out = c[0].hpOut;
        for (size_t i = 0; i < n; ++i) {
            lp = x[i] * a + lp * b;
            out = ((out + lp) - in) * hb;
            in = lp;
        }
        c[0] = {lp, in, out};
    } else {
        Chain c0 = c[0], c1 = c[1];
        for (size_t i = 0; i < n; i += 2) {
            c0.lp = x[i] * a + c0.lp * b;
            c0.hpOut = ((c0.hpOut + c0.lp) - c0.hpIn) * hb;
            c0.hpIn = c0.lp;
            c1.lp = x[i + 1] * a + c1.lp * b;
            c1.hpOut = ((c1.hpOut + c1.lp) - c1.hpIn) * hb;
            c1.hpIn = c1.lp;
        }
        c[0] = c0;
        c[1] = c1;
    }
}

// Runs the level's recurrence over the block and returns a value that
// depends on the whole final state, for DoNotOptimize.
float run_chain(const Level &l, const float *x, size_t n, int width, Chain *c) {
    // Opaque coefficients, so that nothing is specialised. (Not through
    // DoNotOptimize on a float lvalue: with GCC 12, Google Benchmark 1.7.1's
    // "+m,r" asm makes that read an uninitialised stack slot.)
    volatile float a_in = l.lpAlpha, hp_in = l.hpAlpha;
    const float a = a_in, hp = hp_in;
    const float b = 1.0f - a, hb = 1.0f - hp;
    if (l.level == MUFFLE_RADIO) {
        radio_chain(x, n, width, a, b, hb, c);
    } else {
        low_pass_chain(x, n, width, a, b, c);
    }
    return c[0].lp + c[0].hpOut + c[1].lp + c[1].hpOut;
}

void chain(benchmark::State &state, const Level &l, const Layout &o) {
    const size_t n = static_cast<size_t>(kFrames) * o.channels;
    const std::vector<short> source = speech_like(n, 1234);
    const std::vector<float> x(source.begin(), source.end());
    Chain c[2];
    const Ticks ticks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(run_chain(l, x.data(), n, o.channels, c));
    }
    set_per_sample(state, static_cast<int64_t>(n), ticks);
}

// Zero blocks after the state has settled.
void silence(benchmark::State &state, const Level &l, const Layout &o) {
    const size_t n = static_cast<size_t>(kFrames) * o.channels;
    std::vector<short> speech = speech_like(n, 99), zeros(n, 0);
    const anyID client = client_for(l, o, 2);
    audio_filter_set_muffle(client, l.level);
    audio_filter_process(client, speech.data(), kFrames, o.channels);
    // Ten blocks (200 ms) of silence let the state settle; each gets a fresh
    // zero block, as the decaying tail is written back into it.
    for (int i = 0; i < 10; ++i) {
        std::fill(zeros.begin(), zeros.end(), short(0));
        audio_filter_process(client, zeros.data(), kFrames, o.channels);
    }
    std::fill(zeros.begin(), zeros.end(), short(0));
    const Ticks ticks;
    for (auto _ : state) {
        audio_filter_process(client, zeros.data(), kFrames, o.channels);
        benchmark::DoNotOptimize(zeros.data());
        benchmark::ClobberMemory();
    }
    // Settled, the filter gives 0 for 0: the block stayed silent throughout.
    for (short v : zeros)
        if (v != 0) {
            state.SkipWithError("the silent block did not stay silent");
            break;
        }
    set_per_sample(state, static_cast<int64_t>(n), ticks);
}

// One speech block, then nine silent ones: the decay into silence.
void speech_then_silence(benchmark::State &state, const Level &l, const Layout &o) {
    const size_t n = static_cast<size_t>(kFrames) * o.channels;
    const std::vector<short> source = speech_like(n, 7);
    std::vector<short> block(n), zeros(n, 0);
    const anyID client = client_for(l, o, 3);
    audio_filter_set_muffle(client, l.level);
    const Ticks ticks;
    for (auto _ : state) {
        std::memcpy(block.data(), source.data(), n * sizeof(short));
        audio_filter_process(client, block.data(), kFrames, o.channels);
        for (int i = 0; i < 9; ++i) {
            std::memset(zeros.data(), 0, n * sizeof(short)); // the tail was written back
            audio_filter_process(client, zeros.data(), kFrames, o.channels);
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(zeros.data());
        benchmark::ClobberMemory();
    }
    set_per_sample(state, static_cast<int64_t>(10 * n), ticks);
}

// The bare recurrence on zeros from the state that silence settles on.
void chain_silence(benchmark::State &state, const Level &l, const Layout &o) {
    const size_t n = static_cast<size_t>(kFrames) * o.channels;
    const std::vector<short> speech = speech_like(n, 99);
    std::vector<float> x(speech.begin(), speech.end()), zeros(n, 0.0f);
    Chain c[2];
    run_chain(l, x.data(), n, o.channels, c);
    for (int i = 0; i < 10; ++i) run_chain(l, zeros.data(), n, o.channels, c);
    const Ticks ticks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zeros.data());
        benchmark::DoNotOptimize(run_chain(l, zeros.data(), n, o.channels, c));
    }
    set_per_sample(state, static_cast<int64_t>(n), ticks);
}

// The end of a talk spurt, block by block: two speech blocks (the second
// timed), then kSilentBlocks silent ones, each timed on its own. Counters in
// TSC cycles per sample: "speech", "silent1" to "silent6". The silent blocks'
// outputs are checked against the bare recurrence run beside them.
constexpr int kSilentBlocks = 6;

// The bare recurrence with its outputs, for the check (as the filter: clamp,
// then truncation toward zero).
void reference_block(const Level &l, int width, short *x, size_t n, Chain *c) {
    const float a = l.lpAlpha, b = 1.0f - a, hb = 1.0f - l.hpAlpha;
    for (size_t i = 0; i < n; ++i) {
        Chain &s = c[width == 2 ? i % 2 : 0];
        const float in = static_cast<float>(x[i]) * a;
        const float kept = s.lp * b;
        s.lp = in + kept;
        float out = s.lp, lo = -32768.0f, hi = 32767.0f;
        if (l.level == MUFFLE_RADIO) {
            const float sum = s.hpOut + s.lp;
            const float diff = sum - s.hpIn;
            s.hpOut = diff * hb;
            s.hpIn = s.lp;
            out = s.hpOut * 1.3f;
            lo = -20000.0f;
            hi = 20000.0f;
        }
        x[i] = out > hi ? static_cast<short>(hi) : out < lo ? static_cast<short>(lo) : static_cast<short>(out);
    }
}

void talk_spurt(benchmark::State &state, const Level &l, const Layout &o) {
    const size_t n = static_cast<size_t>(kFrames) * o.channels;
    const std::vector<short> first = speech_like(n, 11), second = speech_like(n, 12);
    std::vector<short> block(n), check(n);
    const anyID client = client_for(l, o, 4);
    audio_filter_set_muffle(client, l.level);
    double speech_ticks = 0, silent_ticks[kSilentBlocks] = {};
    bool same = true;
    Chain ref[2];
    // The reference starts from zero state, the slot from what the last call
    // of this case left: six silent blocks, after which every state value is
    // below 2^-100, too small to change any output of the next speech.
    const Ticks ticks;
    for (auto _ : state) {
        std::memcpy(block.data(), first.data(), n * sizeof(short));
        std::memcpy(check.data(), first.data(), n * sizeof(short));
        audio_filter_process(client, block.data(), kFrames, o.channels);
        reference_block(l, o.channels, check.data(), n, ref);
        same &= block == check;
        std::memcpy(block.data(), second.data(), n * sizeof(short));
        std::memcpy(check.data(), second.data(), n * sizeof(short));
        uint64_t t0 = __rdtsc();
        audio_filter_process(client, block.data(), kFrames, o.channels);
        uint64_t t1 = __rdtsc();
        speech_ticks += static_cast<double>(t1 - t0);
        reference_block(l, o.channels, check.data(), n, ref);
        same &= block == check;
        for (int k = 0; k < kSilentBlocks; ++k) {
            std::memset(block.data(), 0, n * sizeof(short));
            std::memset(check.data(), 0, n * sizeof(short));
            t0 = __rdtsc();
            audio_filter_process(client, block.data(), kFrames, o.channels);
            t1 = __rdtsc();
            silent_ticks[k] += static_cast<double>(t1 - t0);
            reference_block(l, o.channels, check.data(), n, ref);
            same &= block == check;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    if (!same) state.SkipWithError("a block differs from the bare recurrence");
    const double per = static_cast<double>(state.iterations()) * static_cast<double>(n);
    state.counters["speech"] = speech_ticks / per;
    for (int k = 0; k < kSilentBlocks; ++k) state.counters["silent" + std::to_string(k + 1)] = silent_ticks[k] / per;
    set_per_sample(state, static_cast<int64_t>((2 + kSilentBlocks) * n), ticks);
}

// The TSC rate and the core clock, in GHz: the TSC against the steady clock
// over 50 ms, and a chain of dependent integer adds (one core cycle each)
// against the steady clock, the fastest of five runs.
double tsc_ghz() {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const uint64_t c0 = __rdtsc();
    while (clock::now() - t0 < std::chrono::milliseconds(50)) {
    }
    const uint64_t c1 = __rdtsc();
    const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    return static_cast<double>(c1 - c0) / ns;
}

double core_ghz() {
    using clock = std::chrono::steady_clock;
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        uint64_t x = 0;
        const long rounds = 4000000; // 40 million dependent adds
        const auto t0 = clock::now();
        for (long i = 0; i < rounds; ++i) {
            asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                         "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                         : "+r"(x));
        }
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        benchmark::DoNotOptimize(x);
        best = std::max(best, 10.0 * static_cast<double>(rounds) / ns);
    }
    return best;
}

// The console output, and the median counters of every case for the tables.
class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, double>> counters; // case -> counter -> median

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // Single runs, and the median of repeated ones.
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::map<std::string, double> &c = counters[r.run_name.function_name];
            for (const auto &kv : r.counters) c[kv.first] = kv.second.value;
            auto ns = r.counters.find("ns/sample");
            if (ns != r.counters.end()) c["ns/sample"] = ns->second.value * 1e9;
        }
    }
};

void print_tables(const std::map<std::string, std::map<std::string, double>> &all, double tsc, double core) {
    auto get = [&](const std::string &name, const char *counter) {
        auto it = all.find(name);
        if (it == all.end()) return std::nan("");
        auto c = it->second.find(counter);
        return c == it->second.end() ? std::nan("") : c->second;
    };
    std::printf("\nclocks: TSC %.3f GHz, core %.3f GHz (dependent integer adds); core cyc = ns x core clock\n",
                tsc, core);
    std::printf("\nfilter kernel, median of 5 runs, 960-frame blocks of speech-like noise\n");
    std::printf("%-16s %10s %9s %9s %10s %9s %9s %7s %6s %5s\n", "level/layout", "process ns", "TSC cyc",
                "core cyc", "chain ns", "TSC cyc", "core cyc", "ratio", "goal", "met");
    bool all_met = true, any = false;
    for (const Level &l : kLevels) {
        for (const Layout &o : kLayouts) {
            const std::string key = std::string(l.name) + "/" + o.name;
            const double p = get("process/" + key, "ns/sample"), c = get("chain/" + key, "ns/sample");
            if (std::isnan(p) || std::isnan(c)) continue;
            const double goal = (l.level != MUFFLE_RADIO && o.channels == 1) ? 1.10 : 1.35;
            const double ratio = p / c;
            const bool met = ratio <= goal;
            all_met &= met;
            any = true;
            std::printf("%-16s %10.3f %9.2f %9.2f %10.3f %9.2f %9.2f %7.3f %6.2f %5s\n", key.c_str(), p,
                        get("process/" + key, "cyc/sample"), p * core, c, get("chain/" + key, "cyc/sample"),
                        c * core, ratio, goal, met ? "yes" : "NO");
        }
    }
    if (any) std::printf("goal, every level and layout within its ratio of the chain: %s\n", all_met ? "met" : "NOT met");

    std::printf("\nsilence after speech, median of 5 runs, TSC cycles per sample of each block\n");
    std::printf("%-16s %8s", "level/layout", "speech");
    for (int k = 1; k <= kSilentBlocks; ++k) std::printf(" %8s", ("silent" + std::to_string(k)).c_str());
    std::printf(" %8s %5s %10s %10s\n", "worst/sp", "met", "settled ns", "subn. ns");
    bool silence_met = true, any_silence = false;
    for (const Level &l : kLevels) {
        for (const Layout &o : kLayouts) {
            const std::string key = std::string(l.name) + "/" + o.name;
            const double sp = get("talk/" + key, "speech");
            if (std::isnan(sp)) continue;
            std::printf("%-16s %8.2f", key.c_str(), sp);
            double worst = 0;
            for (int k = 1; k <= kSilentBlocks; ++k) {
                const double v = get("talk/" + key, ("silent" + std::to_string(k)).c_str());
                worst = std::max(worst, v);
                std::printf(" %8.2f", v);
            }
            const double ratio = worst / sp;
            silence_met &= ratio <= 1.15;
            any_silence = true;
            std::printf(" %8.3f %5s %10.3f %10.3f\n", ratio, ratio <= 1.15 ? "yes" : "NO",
                        get("silence/" + key, "ns/sample"), get("chain-silence/" + key, "ns/sample"));
        }
    }
    if (any_silence)
        std::printf("goal, every silent block after speech at most 1.15x a speech block: %s\n",
                    silence_met ? "met" : "NOT met");
    std::printf("(settled ns: a silent block once the state has settled; subn. ns: the bare recurrence on zeros\n"
                " from the settled subnormal state, what a silent block would cost without the skip)\n");
}

} // namespace

// Five repetitions of each case, shown as mean, median, spread and minimum;
// the tables use the median.
void add(const std::string &name, void (*fn)(benchmark::State &, const Level &, const Layout &), const Level &l,
         const Layout &o) {
    benchmark::RegisterBenchmark(name.c_str(), fn, l, o)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true)
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
}

int main(int argc, char **argv) {
    audio_filter_init();
    for (const Level &l : kLevels) {
        for (const Layout &o : kLayouts) {
            const std::string key = std::string(l.name) + "/" + o.name;
            add("process/" + key, process, l, o);
            add("chain/" + key, chain, l, o);
        }
    }
    for (const Level &l : kLevels) {
        for (const Layout &o : kLayouts) {
            const std::string key = std::string(l.name) + "/" + o.name;
            add("talk/" + key, talk_spurt, l, o);
            add("silence/" + key, silence, l, o);
            add("speech+silence/" + key, speech_then_silence, l, o);
            add("chain-silence/" + key, chain_silence, l, o);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const double tsc = tsc_ghz(), core = core_ghz();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_tables(reporter.counters, tsc, core);
    return 0;
}
