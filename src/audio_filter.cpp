// The filter bank and the filter in its plain form, one value at a time;
// audio_filter_fast.cpp runs the same filter block by block. The filters are
// one-pole low-passes; the radio adds a one-pole high-pass, a gain and a
// narrower clamp. Invariants:
// - Exact: every product and sum is one single-precision operation, in the
//   written order (-ffp-contract=off, no fast-math, FLT_EVAL_METHOD 0): the
//   two forms give the same samples and state bit for bit.
// - No lock: every field of a slot is a lock-free 32-bit std::atomic, read
//   and written whole. set_muffle (server thread) stores the level, then the
//   coefficients with release; process (playback thread) reads level and
//   coefficients once per block, so a block during a change may mix both
//   sides, which is harmless.
// - process loads the state into locals, runs the block on them and stores
//   the state back at its end (relaxed); it allocates nothing, locks nothing
//   and calls nothing outside the unit.
// - Left as it is: a block that runs across a reset (or init) stores its own
//   lpState back, so that slot starts its next level from it instead of 0.
//   The resets do not run alongside set_muffle: a level stored between a
//   reset's level and lpAlpha stores could keep lpAlpha 1.0.

#include "audio_filter.h"
#include "audio_filter_gate.h"
#include "audio_filter_internal.h"
#include "platform/simd.h"

#include <atomic>
#include <cfloat>
#include <cstddef>

static_assert(FLT_EVAL_METHOD <= 0, "the filters need float arithmetic evaluated in single precision");

namespace {

// The bank

// One slot: nine 32-bit fields, in this order.
struct ClientFilter {
    std::atomic<MuffleLevel> level;
    std::atomic<float> lpAlpha;      // share of the new input in each low-pass output
    std::atomic<float> hpAlpha;      // the high-pass scales by 1 - hpAlpha
    std::atomic<float> lpState[2];   // last low-pass output per channel (0: left or mono)
    std::atomic<float> hpPrevIn[2];  // last high-pass input per channel
    std::atomic<float> hpPrevOut[2]; // last high-pass output per channel, before the gain
};

static_assert(sizeof(MuffleLevel) == 4 && sizeof(float) == 4, "32-bit fields");
static_assert(std::atomic<MuffleLevel>::is_always_lock_free, "lock-free level");
static_assert(std::atomic<float>::is_always_lock_free, "lock-free float fields");
static_assert(sizeof(std::atomic<MuffleLevel>) == 4 && sizeof(std::atomic<float>) == 4,
              "atomics as wide as the plain fields");
static_assert(sizeof(ClientFilter) == 9 * 4, "a slot is nine 32-bit fields, 36 bytes");

// The bank: static storage, so zero at load, with no dynamic initialisation.
ClientFilter filters[MAX_FILTERS];

constexpr std::memory_order relaxed = std::memory_order_relaxed;

ClientFilter &slot_of(anyID client) { return filters[client % MAX_FILTERS]; }

// Levels and coefficients

// The coefficient rule dt / (RC + dt) with RC = 1 / (2 pi fc), evaluated step
// by step in single precision.
constexpr float kTwoPi = 6.2831855f; // 2 pi in single precision
constexpr float kDt = 2.0833333e-5f; // 1 / SAMPLE_RATE in single precision

constexpr float coefficient(float fc) {
    const float omega = kTwoPi * fc;
    const float rc = 1.0f / omega;
    const float sum = rc + kDt;
    return kDt / sum;
}

// Low-pass cut-offs of levels 1 to 3, indexed by level - 1.
constexpr float kLowPassCutoff[3] = {3000.0f, 1500.0f, 800.0f};
// The fixed coefficients: the radio's 3000 and 300 Hz, and 24000 Hz for every
// level other than 1 to 4.
constexpr float kRadioLowPass = 0.28196982f;
constexpr float kRadioHighPass = 0.037786055f;
constexpr float kOtherLowPass = 0.758547f;

// The table of coefficients, checked against the rule at compile time.
static_assert(coefficient(3000.0f) == 0.28196982f, "3000 Hz");
static_assert(coefficient(1500.0f) == 0.16412391f, "1500 Hz");
static_assert(coefficient(800.0f) == 0.09479305f, "800 Hz");
static_assert(coefficient(300.0f) == kRadioHighPass, "300 Hz");
static_assert(coefficient(24000.0f) == kOtherLowPass, "24000 Hz");
static_assert(coefficient(3000.0f) == kRadioLowPass, "radio low-pass is the 3000 Hz one");

// The values of a slot after init and the resets: no filter, and lpAlpha 1.0.
constexpr float kResetLowPass = 1.0f;

// Puts the level, lpAlpha and lpState back to their reset values; what else
// is cleared is up to the caller.
void reset_slot(ClientFilter &f) {
    f.level.store(MUFFLE_NONE, relaxed);
    f.lpAlpha.store(kResetLowPass, relaxed);
    f.lpState[0].store(0.0f, relaxed);
    f.lpState[1].store(0.0f, relaxed);
}

// The filter, one value at a time

// One value through its channel's filter. Every named value is one rounded
// single-precision operation, in this order:
//   lp = x * lpAlpha + lpState * (1 - lpAlpha)
//   hp = ((hpPrevOut + lp) - hpPrevIn) * (1 - hpAlpha)        (radio only)
// and the output is lp, or hp * 1.3 for the radio, clamped, then truncated
// toward zero (simd_clamp_sample; the filters never make a NaN).
short filter_step(const FilterCoefficients &k, bool radio, FilterChannel &c, short x) {
    const float in = static_cast<float>(x) * k.lpAlpha;
    const float kept = c.lpState * k.lpKeep;
    const float lp = in + kept;
    c.lpState = lp;
    if (!radio) {
        return simd_clamp_sample(lp, kSampleMin, kSampleMax);
    }
    const float sum = c.hpPrevOut + lp;
    const float diff = sum - c.hpPrevIn;
    const float hp = diff * k.hpKeep;
    c.hpPrevIn = lp;
    c.hpPrevOut = hp;
    const float out = hp * kRadioGain;
    return simd_clamp_sample(out, -kRadioLimit, kRadioLimit);
}

} // namespace

void filter_samples(const FilterCoefficients &k, bool radio, FilterChannel *ch, short *samples, std::ptrdiff_t n,
                    int width) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        FilterChannel &c = ch[width == 2 ? (i & 1) : 0];
        samples[i] = filter_step(k, radio, c, samples[i]);
    }
}

// The bank's operations

void audio_filter_init(void) {
    audio_gate_set_handler(0); // a fresh start lets every voice through
    // Every field zero, then lpAlpha 1.0.
    for (ClientFilter &f : filters) {
        f.level.store(MUFFLE_NONE, relaxed);
        f.lpAlpha.store(kResetLowPass, relaxed);
        f.hpAlpha.store(0.0f, relaxed);
        for (int c = 0; c < 2; ++c) {
            f.lpState[c].store(0.0f, relaxed);
            f.hpPrevIn[c].store(0.0f, relaxed);
            f.hpPrevOut[c].store(0.0f, relaxed);
        }
    }
}

void audio_filter_set_muffle(anyID client, MuffleLevel level) {
    ClientFilter &f = slot_of(client);
    if (f.level.load(relaxed) == level) {
        return; // nothing changes: not the coefficients, not the state
    }
    float lpAlpha = kOtherLowPass;
    float hpAlpha = 0.0f;
    if (level == MUFFLE_RADIO) {
        lpAlpha = kRadioLowPass;
        hpAlpha = kRadioHighPass;
    } else if (level >= MUFFLE_LIGHT && level <= MUFFLE_VEHICLE) {
        lpAlpha = coefficient(kLowPassCutoff[level - MUFFLE_LIGHT]);
    }
    // The level first, then the coefficients; the state runs on.
    f.level.store(level, relaxed);
    f.lpAlpha.store(lpAlpha, std::memory_order_release);
    f.hpAlpha.store(hpAlpha, std::memory_order_release);
}

MuffleLevel audio_filter_get_muffle(anyID client) { return slot_of(client).level.load(relaxed); }

void audio_filter_process(anyID client, short *samples, int frames, int channels) {
    ClientFilter &f = slot_of(client);
    const MuffleLevel level = f.level.load(relaxed);
    if (level == MUFFLE_NONE) {
        return; // the block is untouched
    }
    FilterCoefficients k;
    k.lpAlpha = f.lpAlpha.load(relaxed);
    k.lpKeep = 1.0f - k.lpAlpha;
    const bool radio = level == MUFFLE_RADIO;
    k.hpKeep = radio ? 1.0f - f.hpAlpha.load(relaxed) : 0.0f;
    if (frames <= 0) {
        return;
    }
    // Two channels: left/right pairs, the left on state index 0; one or
    // fewer: mono on index 0. Values after 2 * frames are not touched.
    const int width = channels > 1 ? 2 : 1;
    FilterChannel ch[2];
    for (int c = 0; c < width; ++c) {
        ch[c].lpState = f.lpState[c].load(relaxed);
        ch[c].hpPrevIn = radio ? f.hpPrevIn[c].load(relaxed) : 0.0f;
        ch[c].hpPrevOut = radio ? f.hpPrevOut[c].load(relaxed) : 0.0f;
    }
    filter_block_fast(k, radio, ch, samples, static_cast<std::ptrdiff_t>(frames) * width, width);
    for (int c = 0; c < width; ++c) {
        f.lpState[c].store(ch[c].lpState, relaxed);
        if (radio) {
            f.hpPrevIn[c].store(ch[c].hpPrevIn, relaxed);
            f.hpPrevOut[c].store(ch[c].hpPrevOut, relaxed);
        }
    }
}

void audio_filter_reset_all(void) {
    audio_gate_set_handler(0);
    for (ClientFilter &f : filters) {
        reset_slot(f); // hpAlpha, hpPrevIn and hpPrevOut keep their values
    }
}
