// check_audio_filter: the filter bank against a plain one-statement-per-step
// reference of the same recurrence, bit for bit, under every floating-point
// mode that a host thread may have set: the four rounding modes, each with
// and without flushing of subnormal results (FTZ) and of subnormal inputs
// (DAZ). The shortcuts that make silence cheap (skipped settled runs, quiet
// groups checked at their last step) reason about which operands come back
// unchanged; this program shows on long scripted runs that every output
// sample is the reference's in each mode.
//
// The runs: talk spurts (speech, then up to twelve silent blocks) at every
// level, mono and stereo, with level changes in the middle of the silence
// (radio to a low-pass level and back, the case where state of one filter
// waits under another), tiny inputs after silence, and a random script of
// levels, resets, block lengths and signals on several clients.
//
// Not a benchmark: it prints one line per mode and exits 1 on any mismatch.
// CTest runs it (audio_filter_float_modes); tools/bench.sh runs it before the
// timings.
//   build/native/bin/check_audio_filter
#include "audio_filter.h"
#include "platform/simd.h"
#include "support/filter_reference.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>


namespace {

using filter_ref::Block;
using filter_ref::noise;
using filter_ref::ref_clamp;
using filter_ref::ref_process;
using filter_ref::ref_reset;
using filter_ref::RefSlot;
using filter_ref::Rng;

// The coefficients of a level, from the table.
void table_coefficients(int32_t level, float &lp, float &hp) {
    switch (level) {
    case 1: lp = 0.28196982f; hp = 0.0f; break;
    case 2: lp = 0.16412391f; hp = 0.0f; break;
    case 3: lp = 0.09479305f; hp = 0.0f; break;
    case 4: lp = 0.28196982f; hp = 0.037786055f; break;
    default: lp = 0.758547f; hp = 0.0f; break;
    }
}

void ref_set(RefSlot &s, int32_t level) { filter_ref::ref_set(s, level, table_coefficients); }

Block speech_like(size_t n, uint32_t seed) {
    Rng r(seed);
    Block b(n);
    double lp = 0;
    for (size_t i = 0; i < n; ++i) {
        const double white = static_cast<double>(static_cast<int32_t>(r.next() % 65536u) - 32768);
        lp += 0.3 * (white - lp);
        const double env = 0.55 + 0.45 * std::sin(2 * 3.14159265358979 * 3.0 * static_cast<double>(i) / 48000.0);
        double v = 2.2 * env * lp;
        v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        b[i] = static_cast<short>(v);
    }
    return b;
}

struct Checker {
    RefSlot ref[MAX_FILTERS];
    long blocks = 0, mismatches = 0;
    std::string first;

    void init() {
        DefaultMode d;
        audio_filter_init();
        for (RefSlot &s : ref) s = RefSlot();
    }
    // Levels are set on the plug-in's own server thread, in the default
    // floating-point mode; only the blocks run in the host's mode.
    struct DefaultMode {
        unsigned csr = simd_float_mode();
        int round = std::fegetround();
        DefaultMode() {
            std::fesetround(FE_TONEAREST);
            simd_set_float_mode(simd_float_mode() & ~(SIMD_FLUSH_TO_ZERO | SIMD_DENORMALS_ARE_ZERO));
        }
        ~DefaultMode() {
            simd_set_float_mode(csr);
            std::fesetround(round);
        }
    };
    void set(anyID c, int32_t level) {
        DefaultMode d;
        audio_filter_set_muffle(c, level);
        ref_set(ref[c % MAX_FILTERS], level);
    }
    void reset() {
        DefaultMode d;
        audio_filter_reset_all();
        for (RefSlot &s : ref) ref_reset(s);
    }
    // Runs the block through both and compares, tail included.
    void run(anyID c, const Block &in, int frames, int channels, const char *what) {
        Block got = in, want = in;
        audio_filter_process(c, got.data(), frames, channels);
        ref_process(ref[c % MAX_FILTERS], want.data(), frames, channels);
        ++blocks;
        if (got != want) {
            if (mismatches++ == 0) {
                size_t i = 0;
                while (got[i] == want[i]) ++i;
                char line[256];
                std::snprintf(line, sizeof line, "%s: client %u, block %ld, value %zu: %d, reference %d", what,
                              static_cast<unsigned>(c), blocks, i, got[i], want[i]);
                first = line;
            }
        }
    }
};

const int32_t kLevels[] = {1, 2, 3, 4, 7};

// Talk spurts: speech, then silence, with a level change in the silence.
void talk_spurts(Checker &k) {
    k.init();
    const anyID c = 9;
    uint32_t seed = 1;
    for (int32_t level : kLevels) {
        for (int channels : {1, 2}) {
            for (int32_t other : {0, 1, 2, 3, 4}) {
                const size_t width = channels > 1 ? 2 : 1;
                const Block speech = speech_like(960 * width, seed++), zeros(960 * width, 0);
                k.set(c, level);
                k.run(c, speech, 960, channels, "speech");
                for (int b = 0; b < 12; ++b) {
                    // After a few silent blocks, another level for a while
                    // (the radio's high-pass state waits under a low-pass).
                    if (b == 2 && other != 0) k.set(c, other);
                    if (b == 5) k.set(c, level);
                    k.run(c, zeros, 960, channels, "silence");
                }
                // Silence, then speech within one block; tiny inputs.
                Block mixed = zeros;
                for (size_t i = mixed.size() / 2; i < mixed.size(); ++i) mixed[i] = speech[i];
                k.run(c, mixed, 960, channels, "silence then speech");
                k.run(c, noise(960 * width, seed++, 1), 960, channels, "tiny");
                for (int b = 0; b < 6; ++b) k.run(c, zeros, 960, channels, "silence after tiny");
                // Speech under a low-pass level, then the radio in silence.
                k.set(c, 2);
                k.run(c, speech, 960, channels, "speech, muffled");
                k.set(c, 4);
                for (int b = 0; b < 8; ++b) k.run(c, zeros, 960, channels, "radio silence");
                k.run(c, speech, 960, channels, "speech after radio silence");
            }
        }
    }
}

// A random script, as in the unit tests, with longer silences.
void random_script(Checker &k, uint32_t seed) {
    k.init();
    Rng r(seed);
    const anyID clients[] = {5, 517, 6, 1029, 511};
    const int32_t levels[] = {0, 1, 2, 3, 4, 7};
    for (int step = 0; step < 3000; ++step) {
        const anyID c = clients[r.range(0, 4)];
        const int op = r.range(0, 99);
        if (op < 15) {
            k.set(c, levels[r.range(0, 5)]);
        } else if (op < 16) {
            k.reset();
        } else {
            const int channels = r.range(0, 2) ? 1 : 2;
            const int frames = r.range(1, 1000);
            const size_t n = static_cast<size_t>(frames) * (channels == 2 ? 2 : 1) + 3;
            Block in;
            switch (r.range(0, 7)) {
            case 0: in = noise(n, r.next(), 32767); break;
            case 1: in = noise(n, r.next(), r.range(0, 3)); break;
            case 2: in = speech_like(n, r.next()); break;
            default: in = Block(n, 0); break; // silence, most of the time
            }
            k.run(c, in, frames, channels, "script");
        }
    }
}

struct Mode {
    const char *name;
    int round;
    unsigned csr_bits; // the same mode in the SSE control word (bits 13-14)
};
const Mode kRounding[] = {{"to nearest", FE_TONEAREST, 0x0000u},
                          {"upward", FE_UPWARD, 0x4000u},
                          {"downward", FE_DOWNWARD, 0x2000u},
                          {"toward zero", FE_TOWARDZERO, 0x6000u}};

} // namespace

int main() {
    static Checker k; // 18 KB of reference slots, off the stack
    const unsigned saved_csr = simd_float_mode();
    const int saved_round = std::fegetround();
    int failed = 0;
    for (const Mode &m : kRounding) {
        for (unsigned flush : {0u, 0x8000u, 0x0040u, 0x8040u}) { // FTZ 0x8000, DAZ 0x0040
            std::fesetround(m.round);
            simd_set_float_mode((simd_float_mode() & ~(SIMD_FLUSH_TO_ZERO | SIMD_DENORMALS_ARE_ZERO)) | flush);
            // The filter runs on SSE: a C library that sets only the x87
            // mode would leave every run in the default mode.
            if ((simd_float_mode() & 0xE040u) != (m.csr_bits | flush)) {
                std::printf("rounding %-11s: the SSE control word is %#x, the mode was not set\n", m.name,
                            simd_float_mode());
                failed = 1;
            }
            k.blocks = k.mismatches = 0;
            k.first.clear();
            talk_spurts(k);
            random_script(k, 7);
            random_script(k, 2024);
            const long blocks = k.blocks, mismatches = k.mismatches;
            const std::string first = k.first;
            simd_set_float_mode(saved_csr);
            std::fesetround(saved_round);
            std::printf("rounding %-11s FTZ %s DAZ %s: %ld blocks, %s\n", m.name, (flush & 0x8000u) ? "on " : "off",
                        (flush & 0x0040u) ? "on " : "off", blocks,
                        mismatches == 0 ? "every sample as the reference" : "MISMATCH");
            if (mismatches != 0) {
                std::printf("  %ld blocks differ; first: %s\n", mismatches, first.c_str());
                failed = 1;
            }
        }
    }
    return failed;
}
