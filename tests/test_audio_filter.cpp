// The filter bank: the coefficient rule, the worked values,
// clamps and truncation, block layouts, slot sharing, level changes, resets,
// a bit-exact comparison with a one-pole reference written here, one
// statement per step, gain against frequency with sine tones at 48 kHz, silence
// after speech, the block kernels against the plain form in every
// floating-point mode, no allocation on the playback path, and the server
// thread changing levels while the playback thread filters.
#include "support/alloc_count.h"
#include "audio_filter.h"
#include "audio_filter_internal.h"
#include "platform/simd.h"
#include "support/filter_reference.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>


namespace {

using filter_ref::Block;
using filter_ref::noise;
using filter_ref::ref_clamp;
using filter_ref::ref_process;
using filter_ref::ref_reset;
using filter_ref::RefSlot;
using filter_ref::Rng;

constexpr double kPi = 3.14159265358979323846;

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// ---------------------------------------------------------------------------
// The reference: one statement per step, on plain fields.

// The coefficient rule, step by step in single precision.
float rule(float fc) {
    const float two_pi_fc = 6.2831855f * fc;
    const float rc = 1.0f / two_pi_fc;
    const float rc_plus_dt = rc + 2.0833333e-5f;
    return 2.0833333e-5f / rc_plus_dt;
}

// The coefficients of a level.
void ref_coefficients(int32_t level, float &lp, float &hp) {
    switch (level) {
    case 1: lp = rule(3000.0f); hp = 0.0f; break;
    case 2: lp = rule(1500.0f); hp = 0.0f; break;
    case 3: lp = rule(800.0f); hp = 0.0f; break;
    case 4: lp = 0.28196982f; hp = 0.037786055f; break;
    default: lp = 0.758547f; hp = 0.0f; break;
    }
}

void ref_set(RefSlot &s, int32_t level) { filter_ref::ref_set(s, level, ref_coefficients); }

// The whole bank, for model tests.
struct RefBank {
    RefSlot slot[MAX_FILTERS];
    RefSlot &of(anyID c) { return slot[c % MAX_FILTERS]; }
    void init() {
        for (RefSlot &s : slot) s = RefSlot();
    }
    void reset() {
        for (RefSlot &s : slot) ref_reset(s);
    }
};

// ---------------------------------------------------------------------------
// Signals.

// Noise with a slowly moving envelope and a low-passed colour, roughly like
// speech; full scale peaks included.
Block speech_like(size_t n, uint32_t seed) {
    Rng r(seed);
    Block b(n);
    double lp = 0;
    for (size_t i = 0; i < n; ++i) {
        const double env = 0.55 + 0.45 * std::sin(2 * kPi * 4.0 * static_cast<double>(i) / SAMPLE_RATE);
        const double white = static_cast<double>(r.range(-32768, 32767));
        lp += 0.3 * (white - lp);
        double v = 2.2 * env * lp;
        v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        b[i] = static_cast<short>(v);
    }
    return b;
}

Block constant(size_t n, short v) { return Block(n, v); }

Block sine(size_t frames, double hz, double amplitude, size_t width = 1) {
    Block b(frames * width);
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < width; ++c)
            b[i * width + c] = static_cast<short>(
                std::lround(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / SAMPLE_RATE)));
    return b;
}

// Runs a block through the bank (or the reference) and returns it; without
// frames and channels, the whole block as mono.
Block run(anyID client, Block b, int frames, int channels) {
    audio_filter_process(client, b.data(), frames, channels);
    return b;
}
Block run(anyID client, Block b) { return run(client, b, static_cast<int>(b.size()), 1); }

Block run_ref(RefSlot &s, Block b, int frames, int channels) {
    ref_process(s, b.data(), frames, channels);
    return b;
}
Block run_ref(RefSlot &s, Block b) { return run_ref(s, b, static_cast<int>(b.size()), 1); }

RefSlot fresh_ref(int32_t level) {
    RefSlot s;
    ref_set(s, level);
    return s;
}

// A fresh bank with one client at a level.
void fresh(anyID client, MuffleLevel level) {
    audio_filter_init();
    audio_filter_set_muffle(client, level);
}

const MuffleLevel kFilterLevels[] = {MUFFLE_LIGHT, MUFFLE_MUFFLED, MUFFLE_VEHICLE, MUFFLE_RADIO, 7};

std::string level_name(MuffleLevel l) { return "level " + std::to_string(l); }

// ---------------------------------------------------------------------------
// The coefficients (pinned at compile time beside the filter bank).

// A long signal through a fresh slot matches the reference run with the
// level's coefficients, and differs from one with either coefficient one ulp
// off: the filter uses exactly these coefficients, bit for bit.
struct LevelCoefficients {
    MuffleLevel level;
    float lp, hp;
};
const LevelCoefficients kLevelCoefficients[] = {
    {MUFFLE_LIGHT, 0.28196982f, 0.0f}, {MUFFLE_MUFFLED, 0.16412391f, 0.0f},
    {MUFFLE_VEHICLE, 0.09479305f, 0.0f}, {MUFFLE_RADIO, 0.28196982f, 0.037786055f},
    {5, 0.758547f, 0.0f}, {7, 0.758547f, 0.0f}, {-1, 0.758547f, 0.0f},
    {INT_MAX, 0.758547f, 0.0f}, {INT_MIN, 0.758547f, 0.0f},
};

Block with_coefficients(int32_t level, float lp, float hp, const Block &in) {
    RefSlot s;
    s.level = level;
    s.lpAlpha = lp;
    s.hpAlpha = hp;
    return run_ref(s, in);
}

TEST(AudioFilterCoefficients, FilterUsesExactlyTheLevelsCoefficients) {
    const Block in = noise(20000, 99, 32767);
    for (const LevelCoefficients &c : kLevelCoefficients) {
        SCOPED_TRACE(level_name(c.level));
        fresh(40, c.level);
        const Block out = run(40, in);
        EXPECT_EQ(out, with_coefficients(c.level, c.lp, c.hp, in));
        EXPECT_NE(out, with_coefficients(c.level, std::nextafter(c.lp, 0.0f), c.hp, in));
        EXPECT_NE(out, with_coefficients(c.level, std::nextafter(c.lp, 1.0f), c.hp, in));
        if (c.hp != 0.0f) {
            // The high-pass uses only 1 - hpAlpha (0.96221393): the scale
            // factors one ulp either side of it give other samples. (hpAlpha
            // one ulp off rounds to the same 1 - hpAlpha.)
            const float scale = 1.0f - c.hp;
            for (float other : {std::nextafter(scale, 0.0f), std::nextafter(scale, 1.0f)})
                EXPECT_NE(out, with_coefficients(c.level, c.lp, 1.0f - other, in)); // exact: Sterbenz
        }
    }
}

// The reference follows the filter's order of operations; each plausible other
// order gives other samples on a long signal, so the bit-exact comparisons
// below would catch it.
TEST(AudioFilterReference, OrderOfOperationsIsObservable) {
    const Block in = noise(20000, 7, 32767);
    fresh(41, MUFFLE_RADIO);
    const Block out = run(41, in);
    RefSlot ref = fresh_ref(MUFFLE_RADIO);
    EXPECT_EQ(out, run_ref(ref, in));

    enum Variant { FusedLowPass, DifferenceLowPass, HighPassDifferenceFirst };
    for (Variant v : {FusedLowPass, DifferenceLowPass, HighPassDifferenceFirst}) {
        SCOPED_TRACE(static_cast<int>(v));
        Block b = in;
        const float a = 0.28196982f, one_minus_a = 1.0f - a, hb = 1.0f - 0.037786055f;
        float lp = 0, hpIn = 0, hpOut = 0;
        for (short &x : b) {
            const float xf = x;
            if (v == FusedLowPass) lp = std::fma(xf, a, lp * one_minus_a);
            else if (v == DifferenceLowPass) lp = lp + (xf - lp) * a;
            else lp = xf * a + lp * one_minus_a;
            float hp;
            if (v == HighPassDifferenceFirst) hp = (hpOut + (lp - hpIn)) * hb;
            else hp = ((hpOut + lp) - hpIn) * hb;
            hpIn = lp;
            hpOut = hp;
            x = ref_clamp(hp * 1.3f, -20000.0f, 20000.0f);
        }
        EXPECT_NE(out, b);
    }
}

// ---------------------------------------------------------------------------
// Worked values and edge cases, on a fresh slot.

struct ValueCase {
    const char *name;
    MuffleLevel level;
    Block in;
    Block want;
};
const ValueCase kValues[] = {
    {"muffled, four samples of 10000", MUFFLE_MUFFLED, constant(4, 10000), {1641, 3013, 4159, 5118}},
    {"radio, four samples of 10000", MUFFLE_RADIO, constant(4, 10000), {3527, 5926, 7520, 8542}},
    {"radio clamp, run of 32767", MUFFLE_RADIO, constant(4, 32767), {11557, 19418, 20000, 20000}},
    {"radio clamp, run of -32768", MUFFLE_RADIO, constant(4, -32768), {-11557, -19419, -20000, -20000}},
    {"truncation toward zero, 123.9", MUFFLE_MUFFLED, {755}, {123}},
    {"truncation toward zero, -123.9", MUFFLE_MUFFLED, {-755}, {-123}},
    {"light, 10000", MUFFLE_LIGHT, {10000}, {2819}},
    {"vehicle, 10000", MUFFLE_VEHICLE, {10000}, {947}},
    {"level 7 uses 0.758547, 10000", 7, {10000, 10000}, {7585, 9417}},
    {"level 7 has the 16-bit clamp, not the radio's", 7, constant(3, 32767), {24855, 30856, 32305}},
    {"level 7, -32768 stays in 16 bits", 7, constant(8, -32768),
     {-24856, -30857, -32306, -32656, -32741, -32761, -32766, -32767}},
    {"light at full scale stays at 32767", MUFFLE_LIGHT, constant(200, 32767), [] {
         RefSlot s = fresh_ref(MUFFLE_LIGHT);
         return run_ref(s, constant(200, 32767));
     }()},
};

TEST(AudioFilterValues, FreshSlotWorkedValues) {
    for (const ValueCase &c : kValues) {
        SCOPED_TRACE(c.name);
        fresh(9, c.level);
        EXPECT_EQ(run(9, c.in), c.want);
        RefSlot s = fresh_ref(c.level);
        EXPECT_EQ(run_ref(s, c.in), c.want) << "the reference agrees";
    }
}

TEST(AudioFilterValues, TruncationCasesAreNearlyNextInteger) {
    // The reference's float values behind the truncation rows: 123.9 and -123.9.
    const float a = 0.16412391f;
    EXPECT_NEAR(755.0f * a, 123.9f, 0.02f);
    EXPECT_NEAR(-755.0f * a, -123.9f, 0.02f);
}

TEST(AudioFilterValues, FullScaleLowPassReachesAndHoldsTheEnds) {
    for (MuffleLevel level : {MuffleLevel(MUFFLE_LIGHT), MuffleLevel(MUFFLE_MUFFLED), MuffleLevel(MUFFLE_VEHICLE), 7}) {
        SCOPED_TRACE(level_name(level));
        for (short v : {short(32767), short(-32768)}) {
            fresh(9, level);
            const Block out = run(9, constant(2000, v));
            // Rising in magnitude, never wrapping, ending within 1 of the input
            // (the float state settles just inside full scale for some levels).
            for (size_t i = 1; i < out.size(); ++i) ASSERT_GE(std::abs(out[i]), std::abs(out[i - 1])) << i;
            EXPECT_LE(std::abs(out.back() - v), 1);
            RefSlot s = fresh_ref(level);
            EXPECT_EQ(out, run_ref(s, constant(2000, v)));
        }
    }
}

TEST(AudioFilterValues, MuffledRisesTowardTheInput) {
    fresh(9, MUFFLE_MUFFLED);
    const Block out = run(9, constant(1000, 10000));
    for (size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i], out[i - 1]) << i;
    EXPECT_GE(out.back(), 9999);
    EXPECT_LE(out.back(), 10000);
}

TEST(AudioFilterValues, RadioRisesThenDecaysTowardZero) {
    fresh(9, MUFFLE_RADIO);
    const Block out = run(9, constant(2000, 10000));
    EXPECT_EQ(Block(out.begin(), out.begin() + 4), (Block{3527, 5926, 7520, 8542}));
    size_t peak = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] > out[peak]) peak = i;
    EXPECT_LT(peak, 20u);
    for (size_t i = peak + 1; i < out.size(); ++i) ASSERT_LE(out[i], out[i - 1]) << i;
    EXPECT_LT(out[200], 1000);
    EXPECT_EQ(out[1000], 0);
    EXPECT_EQ(out.back(), 0);
    RefSlot s = fresh_ref(MUFFLE_RADIO);
    EXPECT_EQ(out, run_ref(s, constant(2000, 10000)));
}

TEST(AudioFilterValues, RadioClampRunsBeyondTheThirdSample) {
    for (short v : {short(32767), short(-32768)}) {
        fresh(9, MUFFLE_RADIO);
        const Block out = run(9, constant(300, v));
        RefSlot s = fresh_ref(MUFFLE_RADIO);
        EXPECT_EQ(out, run_ref(s, constant(300, v)));
        for (short o : out) ASSERT_LE(std::abs(static_cast<int>(o)), 20000);
        EXPECT_EQ(out[2], v > 0 ? 20000 : -20000);
    }
}

// ---------------------------------------------------------------------------
// Block layouts.

TEST(AudioFilterLayout, AfterInitEveryBlockComesBackUnchanged) {
    audio_filter_init();
    const Block in = noise(960 * 2, 3, 32767);
    for (anyID c : {anyID(0), anyID(1), anyID(5), anyID(511), anyID(512), anyID(65535)})
        for (int channels : {1, 2, 6}) EXPECT_EQ(run(c, in, 960, channels), in) << c << " " << channels;
}

TEST(AudioFilterLayout, FramesZeroOrNegativeLeaveTheBlockAndStateAlone) {
    for (MuffleLevel level : kFilterLevels) {
        for (int frames : {0, -1, -960, INT_MIN}) {
            SCOPED_TRACE(level_name(level) + ", frames " + std::to_string(frames));
            fresh(9, level);
            const Block in = noise(64, 4, 20000);
            for (int channels : {1, 2}) EXPECT_EQ(run(9, in, frames, channels), in);
            // The state did not move: the slot still gives the fresh values.
            RefSlot s = fresh_ref(level);
            EXPECT_EQ(run(9, in), run_ref(s, in));
        }
    }
}

TEST(AudioFilterLayout, ChannelsOneOrLessAreMono) {
    const Block in = noise(1000, 5, 30000);
    for (MuffleLevel level : kFilterLevels) {
        for (int channels : {1, 0, -1, -2, INT_MIN}) {
            SCOPED_TRACE(level_name(level) + ", channels " + std::to_string(channels));
            fresh(9, level);
            RefSlot s = fresh_ref(level);
            // 600 frames of a 1000-value block: the 400 after them stay.
            const Block out = run(9, in, 600, channels);
            const Block want = run_ref(s, in, 600, 1);
            EXPECT_EQ(out, want);
            EXPECT_TRUE(std::equal(in.begin() + 600, in.end(), out.begin() + 600));
        }
    }
}

TEST(AudioFilterLayout, StereoChannelsHaveSeparateStates) {
    fresh(9, MUFFLE_MUFFLED);
    EXPECT_EQ(run(9, {10000, 0}, 1, 2), (Block{1641, 0}));
    EXPECT_EQ(run(9, {10000, 0}, 1, 2), (Block{3013, 0}));

    // Each channel of a longer stereo block is the mono filter of that channel.
    for (MuffleLevel level : kFilterLevels) {
        SCOPED_TRACE(level_name(level));
        const Block left = noise(960, 11, 32767), right = speech_like(960, 12);
        Block stereo(1920);
        for (size_t i = 0; i < 960; ++i) {
            stereo[2 * i] = left[i];
            stereo[2 * i + 1] = right[i];
        }
        fresh(9, level);
        RefSlot l = fresh_ref(level), r = fresh_ref(level);
        const Block out = run(9, stereo, 960, 2), wl = run_ref(l, left), wr = run_ref(r, right);
        for (size_t i = 0; i < 960; ++i) {
            ASSERT_EQ(out[2 * i], wl[i]) << "left " << i;
            ASSERT_EQ(out[2 * i + 1], wr[i]) << "right " << i;
        }
        // And the states run on separately into the next block; mono uses
        // the left state.
        const Block next = noise(100, 13, 32767);
        EXPECT_EQ(run(9, next), run_ref(l, next));
    }
}

TEST(AudioFilterLayout, MoreThanTwoChannelsTouchOnlyTwoTimesFrames) {
    for (int channels : {3, 4, 6, 8}) {
        for (MuffleLevel level : kFilterLevels) {
            SCOPED_TRACE(level_name(level) + ", channels " + std::to_string(channels));
            const int frames = 480;
            const Block in = noise(static_cast<size_t>(frames * channels), 21, 32767);
            fresh(9, level);
            RefSlot s = fresh_ref(level);
            const Block out = run(9, in, frames, channels);
            EXPECT_EQ(out, run_ref(s, in, frames, 2));
            EXPECT_TRUE(std::equal(in.begin() + 2 * frames, in.end(), out.begin() + 2 * frames));
        }
    }
}

// Every block length from 1 to 70 frames, and a few long ones, one after the
// other on one slot: the same values as the reference, and nothing touched
// beyond the block.
TEST(AudioFilterLayout, EveryBlockLengthMatchesTheReference) {
    for (MuffleLevel level : kFilterLevels) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(level_name(level) + ", channels " + std::to_string(channels));
            fresh(9, level);
            RefSlot s = fresh_ref(level);
            std::vector<int> lengths;
            for (int f = 1; f <= 70; ++f) lengths.push_back(f);
            for (int f : {127, 128, 129, 480, 960, 961, 1920, 4096}) lengths.push_back(f);
            uint32_t seed = 1;
            for (int frames : lengths) {
                const size_t width = channels > 1 ? 2 : 1;
                const Block in = speech_like(static_cast<size_t>(frames) * width + 5, seed++);
                const Block out = run(9, in, frames, channels);
                ASSERT_EQ(out, run_ref(s, in, frames, channels)) << frames << " frames";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Slots, levels and resets.

TEST(AudioFilterSlots, IdsFiveHundredTwelveApartShareASlot) {
    audio_filter_init();
    audio_filter_set_muffle(517, MUFFLE_RADIO);
    EXPECT_EQ(audio_filter_get_muffle(5), MUFFLE_RADIO);
    EXPECT_EQ(audio_filter_get_muffle(517), MUFFLE_RADIO);
    EXPECT_EQ(audio_filter_get_muffle(1029), MUFFLE_RADIO);
    EXPECT_EQ(audio_filter_get_muffle(6), MUFFLE_NONE);
    // Client 5 gets the radio sound, and 517 continues from 5's state.
    EXPECT_EQ(run(5, constant(2, 10000)), (Block{3527, 5926}));
    EXPECT_EQ(run(517, constant(2, 10000)), (Block{7520, 8542}));
    // A slot of its own for client 6; the highest ID is slot 511.
    const Block in = noise(50, 1, 10000);
    EXPECT_EQ(run(6, in), in);
    audio_filter_set_muffle(65535, MUFFLE_MUFFLED);
    EXPECT_EQ(audio_filter_get_muffle(511), MUFFLE_MUFFLED);
    EXPECT_EQ(run(511, constant(1, 10000)), Block{1641});
}

TEST(AudioFilterSlots, GetMuffleReturnsTheStoredLevel) {
    audio_filter_init();
    EXPECT_EQ(audio_filter_get_muffle(3), MUFFLE_NONE);
    const MuffleLevel levels[] = {MUFFLE_LIGHT, MUFFLE_MUFFLED, MUFFLE_VEHICLE, MUFFLE_RADIO, 7, -3, INT_MAX, INT_MIN,
                                  MUFFLE_NONE};
    for (MuffleLevel level : levels) {
        audio_filter_set_muffle(3, level);
        EXPECT_EQ(audio_filter_get_muffle(3), level);
        EXPECT_EQ(audio_filter_get_muffle(515), level);
    }
    audio_filter_set_muffle(3, MUFFLE_RADIO);
    audio_filter_reset_all();
    EXPECT_EQ(audio_filter_get_muffle(3), MUFFLE_NONE);
}

TEST(AudioFilterLevels, SettingTheSameLevelAgainChangesNothing) {
    for (MuffleLevel level : kFilterLevels) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(level_name(level) + ", channels " + std::to_string(channels));
            const Block a = speech_like(960 * 2, 31), b = speech_like(960 * 2, 32);
            fresh(9, level);
            RefSlot s = fresh_ref(level);
            EXPECT_EQ(run(9, a, 960, channels), run_ref(s, a, 960, channels));
            audio_filter_set_muffle(9, level);
            audio_filter_set_muffle(521, level);
            EXPECT_EQ(run(9, b, 960, channels), run_ref(s, b, 960, channels));
        }
    }
}

TEST(AudioFilterLevels, StateRunsOnAcrossLevelChanges) {
    // Muffled to vehicle continues from lpState, with no jump to zero.
    fresh(9, MUFFLE_MUFFLED);
    const Block settled = run(9, constant(200, 10000));
    EXPECT_EQ(settled.back(), 10000);
    audio_filter_set_muffle(9, MUFFLE_VEHICLE);
    const Block after = run(9, constant(10, 10000));
    for (short v : after) EXPECT_GE(v, 9999);
    const Block down = run(9, constant(3, 0));
    // From about 10000: 10000 * (1 - 0.0948) each step.
    EXPECT_EQ(down, (Block{9052, 8193, 7417}));

    // Every pair of levels, through the reference.
    const Block in = speech_like(960, 41);
    for (MuffleLevel from : kFilterLevels) {
        for (MuffleLevel to : kFilterLevels) {
            if (from == to) continue;
            SCOPED_TRACE(level_name(from) + " to " + level_name(to));
            fresh(9, from);
            RefSlot s = fresh_ref(from);
            EXPECT_EQ(run(9, in), run_ref(s, in));
            audio_filter_set_muffle(9, to);
            ref_set(s, to);
            EXPECT_EQ(run(9, in), run_ref(s, in));
            // Off and on again: the state waits while the level is 0.
            audio_filter_set_muffle(9, MUFFLE_NONE);
            ref_set(s, MUFFLE_NONE);
            EXPECT_EQ(run(9, in), in);
            audio_filter_set_muffle(9, from);
            ref_set(s, from);
            EXPECT_EQ(run(9, in), run_ref(s, in));
        }
    }
}

TEST(AudioFilterLevels, NoneLeavesEveryBlockBitIdentical) {
    fresh(9, MUFFLE_RADIO);
    run(9, speech_like(960, 2));
    audio_filter_set_muffle(9, MUFFLE_NONE);
    for (int channels : {1, 2, 0, 5}) {
        const Block in = noise(960 * 5, 8, 32767);
        EXPECT_EQ(run(9, in, 960, channels), in);
    }
    const Block tone = sine(4800, 1000.0, 32767.0);
    EXPECT_EQ(run(9, tone), tone);
}

TEST(AudioFilterReset, BlocksComeBackUnchangedUntilALevelIsSetAgain) {
    audio_filter_init();
    for (anyID c = 0; c < 20; ++c) audio_filter_set_muffle(c, kFilterLevels[c % 5]);
    for (anyID c = 0; c < 20; ++c) run(c, speech_like(960, c), 480, 2);
    audio_filter_reset_all();
    const Block in = speech_like(960 * 2, 77);
    for (anyID c = 0; c < 600; ++c) {
        EXPECT_EQ(audio_filter_get_muffle(c), MUFFLE_NONE);
        ASSERT_EQ(run(c, in, 960, 2), in) << c;
    }
}

// lpState goes back to 0, hpPrevIn and hpPrevOut (and hpAlpha) survive: a
// radio set again after the reset matches a reference that kept them, and
// not one that cleared them.
TEST(AudioFilterReset, HighPassStateSurvivesAReset) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        const Block speech = speech_like(960 * 2, 55), more = speech_like(960 * 2, 56);
        fresh(9, MUFFLE_RADIO);
        RefSlot s = fresh_ref(MUFFLE_RADIO);
        EXPECT_EQ(run(9, speech, 960, channels), run_ref(s, speech, 960, channels));
        ASSERT_NE(s.hpPrevOut[0], 0.0f);
        audio_filter_reset_all();
        ref_reset(s);
        audio_filter_set_muffle(9, MUFFLE_RADIO);
        ref_set(s, MUFFLE_RADIO);
        RefSlot cleared = fresh_ref(MUFFLE_RADIO);
        const Block out = run(9, more, 960, channels);
        EXPECT_EQ(out, run_ref(s, more, 960, channels));
        EXPECT_NE(out, run_ref(cleared, more, 960, channels));
    }
    // A low-pass level after the reset starts from lpState 0.
    fresh(9, MUFFLE_MUFFLED);
    run(9, constant(100, 10000));
    audio_filter_reset_all();
    audio_filter_set_muffle(9, MUFFLE_MUFFLED);
    EXPECT_EQ(run(9, constant(4, 10000)), (Block{1641, 3013, 4159, 5118}));
}

TEST(AudioFilterReset, InitClearsTheWholeState) {
    fresh(9, MUFFLE_RADIO);
    run(9, speech_like(960 * 2, 1), 960, 2);
    audio_filter_init();
    EXPECT_EQ(audio_filter_get_muffle(9), MUFFLE_NONE);
    audio_filter_set_muffle(9, MUFFLE_RADIO);
    EXPECT_EQ(run(9, constant(8, 10000), 4, 2), (Block{3527, 3527, 5926, 5926, 7520, 7520, 8542, 8542}));
}

// ---------------------------------------------------------------------------
// Gain against frequency: a 16-bit sine at 48 kHz through the slot, the first
// 100 ms dropped, RMS out over RMS in across one second, in dB.

double gain_db(MuffleLevel level, double hz, int channels = 1) {
    const size_t skip = SAMPLE_RATE / 10, span = SAMPLE_RATE;
    const double amplitude = 8000.0;
    fresh(70, level);
    const size_t width = channels > 1 ? 2 : 1;
    const Block in = sine(skip + span, hz, amplitude, width);
    Block out = in;
    for (size_t f = 0; f < skip + span; f += 960)
        audio_filter_process(70, out.data() + f * width, 960, channels);
    double sin2 = 0, sout2 = 0;
    for (size_t i = skip * width; i < in.size(); ++i) {
        sin2 += static_cast<double>(in[i]) * in[i];
        sout2 += static_cast<double>(out[i]) * out[i];
    }
    return 10.0 * std::log10(sout2 / sin2);
}

// The theory: one-pole low-pass a / (1 - (1 - a) z^-1); the radio adds
// (1 - h) (1 - z^-1) / (1 - (1 - h) z^-1) and the gain 1.3.
double theory_db(MuffleLevel level, double hz) {
    float lp, hp;
    ref_coefficients(level, lp, hp);
    const double w = 2 * kPi * hz / SAMPLE_RATE;
    const double zr = std::cos(w), zi = -std::sin(w); // z^-1
    auto mag = [](double re, double im) { return std::sqrt(re * re + im * im); };
    double g = lp / mag(1 - (1 - lp) * zr, -(1 - lp) * zi);
    if (level == MUFFLE_RADIO) {
        const double h = 1 - hp;
        g *= 1.3 * h * mag(1 - zr, -zi) / mag(1 - h * zr, -h * zi);
    }
    return 20 * std::log10(g);
}

struct GainCase {
    const char *name;
    MuffleLevel level;
    double hz;
    double min_db, max_db;
};
const GainCase kGains[] = {
    {"light passes speech", MUFFLE_LIGHT, 100, -0.5, 0.0},
    {"light passes 1 kHz", MUFFLE_LIGHT, 1000, -1.0, 0.0},
    {"light: -3 dB near 3 kHz", MUFFLE_LIGHT, 3000, -4.5, -2.5},
    {"light attenuates 10 kHz", MUFFLE_LIGHT, 10000, -20, -10},
    {"muffled passes 100 Hz", MUFFLE_MUFFLED, 100, -0.5, 0.0},
    {"muffled: -3 dB near 1500 Hz", MUFFLE_MUFFLED, 1500, -4.5, -2.5},
    {"muffled attenuates 5 kHz", MUFFLE_MUFFLED, 5000, -20, -10},
    {"muffled attenuates 10 kHz", MUFFLE_MUFFLED, 10000, -25, -15},
    {"vehicle passes 100 Hz", MUFFLE_VEHICLE, 100, -0.5, 0.0},
    {"vehicle: -3 dB near 800 Hz", MUFFLE_VEHICLE, 800, -4.5, -2.5},
    {"vehicle attenuates 3 kHz", MUFFLE_VEHICLE, 3000, -20, -10},
    {"vehicle attenuates 10 kHz", MUFFLE_VEHICLE, 10000, -30, -20},
    // The radio: a band around 1 kHz with the gain 1.3 (+2.28 dB).
    {"radio passes 1 kHz with gain", MUFFLE_RADIO, 1000, 0.5, 2.3},
    {"radio passes 800 Hz with gain", MUFFLE_RADIO, 800, 0.5, 2.3},
    {"radio: lower edge near 300 Hz", MUFFLE_RADIO, 300, 2.28 - 4.5, 2.28 - 2.5},
    {"radio: upper edge near 3 kHz", MUFFLE_RADIO, 3000, 2.28 - 4.5, 2.28 - 2.5},
    {"radio attenuates 100 Hz", MUFFLE_RADIO, 100, -12, -6},
    {"radio attenuates 50 Hz", MUFFLE_RADIO, 50, -20, -12},
    {"radio attenuates 10 kHz", MUFFLE_RADIO, 10000, -14, -8},
    {"level 7 passes up to 5 kHz", 7, 5000, -1.0, 0.0},
    {"level 7: -3 dB toward 15 kHz", 7, 15000, -4.5, -2.5},
};

TEST(AudioFilterGain, PassAndStopBandsPerLevel) {
    for (const GainCase &c : kGains) {
        SCOPED_TRACE(c.name);
        for (int channels : {1, 2}) {
            const double db = gain_db(c.level, c.hz, channels);
            EXPECT_GE(db, c.min_db) << channels;
            EXPECT_LE(db, c.max_db) << channels;
            EXPECT_NEAR(db, theory_db(c.level, c.hz), 0.05) << channels;
        }
    }
}

TEST(AudioFilterGain, NoneIsZeroDecibels) {
    audio_filter_init();
    const Block tone = sine(48000, 440.0, 20000.0);
    EXPECT_EQ(run(70, tone), tone);
}

// ---------------------------------------------------------------------------
// Against the reference: a scripted mix of levels, resets, block layouts and
// signals on several clients, including silence long enough for the state
// to settle on subnormal values, compared bit for bit, tails included.

TEST(AudioFilterReference, RandomScriptMatchesBitForBit) {
    static RefBank ref; // 18 KB, off the stack
    Rng r(2024);
    audio_filter_init();
    ref.init();
    const anyID clients[] = {5, 517, 6, 1029, 511, 65535, 0};
    const MuffleLevel levels[] = {0, 1, 2, 3, 4, 7, -2};
    for (int step = 0; step < 4000; ++step) {
        const anyID c = clients[r.range(0, 6)];
        const int op = r.range(0, 99);
        if (op < 20) {
            const MuffleLevel l = levels[r.range(0, 6)];
            audio_filter_set_muffle(c, l);
            ref_set(ref.of(c), l);
        } else if (op < 22) {
            audio_filter_reset_all();
            ref.reset();
        } else if (op == 22) {
            audio_filter_init();
            ref.init();
        } else {
            const int channels_choice[] = {1, 2, 0, -1, 3, 2, 1};
            const int channels = channels_choice[r.range(0, 6)];
            const int frames = r.range(-2, 1000);
            const size_t width = channels > 2 ? static_cast<size_t>(channels) : channels == 2 ? 2 : 1;
            const size_t n = static_cast<size_t>(frames > 0 ? frames : 4) * width + 3;
            Block in;
            switch (r.range(0, 5)) {
            case 0: in = noise(n, r.next(), 32767); break;
            case 1: in = noise(n, r.next(), r.range(0, 3)); break;
            case 2: in = speech_like(n, r.next()); break;
            case 3: in = constant(n, r.range(0, 1) ? 32767 : -32768); break;
            default: in = Block(n, 0); break; // silence
            }
            const Block got = run(c, in, frames, channels);
            const Block want = run_ref(ref.of(c), in, frames, channels);
            ASSERT_EQ(got, want) << "step " << step;
        }
        ASSERT_EQ(audio_filter_get_muffle(c), ref.of(c).level) << "step " << step;
    }
}

bool subnormal(float v) { return v != 0.0f && std::fpclassify(v) == FP_SUBNORMAL; }

// Silence after speech: the state decays to tiny values and settles (a zero
// input gives it back unchanged); the output is 0 all along, and speech after
// the silence continues bit for bit.
TEST(AudioFilterSilence, SilenceAfterSpeechMatchesTheReference) {
    for (MuffleLevel level : kFilterLevels) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(level_name(level) + ", channels " + std::to_string(channels));
            const size_t width = channels > 1 ? 2 : 1;
            fresh(9, level);
            RefSlot s = fresh_ref(level);
            const Block speech = speech_like(960 * width, 3), zeros(960 * width, 0);
            ASSERT_EQ(run(9, speech, 960, channels), run_ref(s, speech, 960, channels));
            bool settled_subnormal = false;
            for (int block = 0; block < 12; ++block) {
                const Block out = run(9, zeros, 960, channels);
                ASSERT_EQ(out, run_ref(s, zeros, 960, channels)) << block;
                // The radio's high-pass takes longest: 2 blocks to fall silent.
                if (block >= 2) {
                    ASSERT_EQ(out, zeros) << block;
                }
                settled_subnormal = settled_subnormal || subnormal(s.lpState[0]) || subnormal(s.hpPrevOut[0]);
            }
            // Levels whose 1 - alpha is above 0.5 hold a subnormal state in
            // silence; level 7 decays to 0.
            if (level != 7) {
                EXPECT_TRUE(settled_subnormal);
            }
            // A block with silence then speech, then speech again.
            Block mixed = zeros;
            for (size_t i = mixed.size() / 2; i < mixed.size(); ++i) mixed[i] = speech[i];
            ASSERT_EQ(run(9, mixed, 960, channels), run_ref(s, mixed, 960, channels));
            ASSERT_EQ(run(9, speech, 960, channels), run_ref(s, speech, 960, channels));
            // Tiny inputs after silence.
            const Block tiny = noise(960 * width, 5, 1);
            ASSERT_EQ(run(9, tiny, 960, channels), run_ref(s, tiny, 960, channels));
        }
    }
}

// One sound in a block of silence on a settled state, at every offset within
// the first groups and at the block's end: the skip of settled silence must
// stop exactly at it.
TEST(AudioFilterSilence, OneSoundInSettledSilence) {
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 40; ++i) offsets.push_back(i);
    for (size_t i : {63u, 64u, 65u, 1000u, 1903u, 1918u, 1919u}) offsets.push_back(i);
    for (MuffleLevel level : kFilterLevels) {
        for (int channels : {1, 2}) {
            const size_t width = channels > 1 ? 2 : 1;
            for (size_t at : offsets) {
                if (at >= 960 * width) continue;
                SCOPED_TRACE(level_name(level) + ", channels " + std::to_string(channels) + ", at " +
                             std::to_string(at));
                fresh(9, level); // a zero state is settled
                RefSlot s = fresh_ref(level);
                Block b(960 * width, 0);
                b[at] = -3000;
                ASSERT_EQ(run(9, b, 960, channels), run_ref(s, b, 960, channels));
            }
        }
    }
}

// A stereo block whose left channel is silent and settled while the right
// one carries speech, and the other way round.
TEST(AudioFilterSilence, OneSilentStereoChannel) {
    for (MuffleLevel level : kFilterLevels) {
        SCOPED_TRACE(level_name(level));
        fresh(9, level);
        RefSlot s = fresh_ref(level);
        const Block speech = speech_like(1920, 8);
        run(9, speech, 960, 2);
        run_ref(s, speech, 960, 2);
        for (int side = 0; side < 2; ++side) {
            for (int block = 0; block < 6; ++block) {
                Block b = speech_like(1920, static_cast<uint32_t>(20 + block));
                for (size_t i = static_cast<size_t>(side); i < b.size(); i += 2) b[i] = 0;
                ASSERT_EQ(run(9, b, 960, 2), run_ref(s, b, 960, 2)) << side << " " << block;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The block kernels against the plain form, on the states where the silence
// shortcuts decide: a settled low-pass value L and high-pass values around
// the quiet groups' bounds (2^27 |L| and FLT_MIN), in all sixteen
// floating-point modes a host thread may set (four rounding modes, FTZ and
// DAZ each on or off). Runs of zero input through a chain of block lengths
// that cross whole groups and tails, compared bit for bit: samples and state.

struct FloatMode {
    int round;
    unsigned csr_bits; // FTZ 0x8000, DAZ 0x0040
};

// Sets a mode for the life of the object, then restores the thread's own.
class InFloatMode {
  public:
    explicit InFloatMode(const FloatMode &m) : csr_(simd_float_mode()), round_(std::fegetround()) {
        std::fesetround(m.round);
        simd_set_float_mode((simd_float_mode() & ~(SIMD_FLUSH_TO_ZERO | SIMD_DENORMALS_ARE_ZERO)) | m.csr_bits);
    }
    ~InFloatMode() {
        simd_set_float_mode(csr_);
        std::fesetround(round_);
    }

  private:
    unsigned csr_;
    int round_;
};

std::vector<FloatMode> every_float_mode() {
    std::vector<FloatMode> modes;
    for (int round : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        for (unsigned csr_bits : {0x0000u, 0x8000u, 0x0040u, 0x8040u}) modes.push_back({round, csr_bits});
    }
    return modes;
}

std::string channel_text(const FilterChannel &c) {
    char text[160];
    std::snprintf(text, sizeof text, "lp %a, hpIn %a, hpOut %a", static_cast<double>(c.lpState),
                  static_cast<double>(c.hpPrevIn), static_cast<double>(c.hpPrevOut));
    return text;
}

bool same_channel(const FilterChannel &a, const FilterChannel &b) {
    return bits(a.lpState) == bits(b.lpState) && bits(a.hpPrevIn) == bits(b.hpPrevIn) &&
           bits(a.hpPrevOut) == bits(b.hpPrevOut);
}

// Runs zero blocks of these lengths (values) through both forms from the same
// start, with a 1 at the end of the last block (the return of speech), and
// reports the first difference.
std::string kernels_against_plain(const FilterCoefficients &k, bool radio, const FilterChannel start[2], int width) {
    static const std::ptrdiff_t kLengths[] = {18, 2, 16, 962, 962, 962, 960};
    FilterChannel plain[2] = {start[0], start[1]};
    FilterChannel fast[2] = {start[0], start[1]};
    const size_t count = sizeof kLengths / sizeof kLengths[0];
    for (size_t b = 0; b < count; ++b) {
        std::vector<short> x(static_cast<size_t>(kLengths[b]), 0), y;
        if (b + 1 == count) x.back() = 1;
        y = x;
        filter_samples(k, radio, plain, x.data(), kLengths[b], width);
        filter_block_fast(k, radio, fast, y.data(), kLengths[b], width);
        for (int c = 0; c < width; ++c) {
            if (!same_channel(plain[c], fast[c])) {
                return "block " + std::to_string(b) + ", channel " + std::to_string(c) + ": plain " +
                       channel_text(plain[c]) + ", fast " + channel_text(fast[c]);
            }
        }
        if (x != y) return "block " + std::to_string(b) + ": the samples differ";
    }
    return "";
}

TEST(AudioFilterKernels, SilenceShortcutsMatchThePlainFormInEveryMode) {
    const float unit = std::ldexp(1.0f, -149); // the smallest subnormal
    const float settled_lows[] = {0.0f, -0.0f, unit, -3 * unit, std::ldexp(1.0f, -128)};
    // High-pass starts, as multiples of F = 2^27 |L| and in absolute terms.
    const float of_floor[] = {1.0f, 0.99999994f, 2.0f};
    const float absolute[] = {FLT_MIN, 0.5f * FLT_MIN, 7 * unit, 1e-20f, 5.0f};
    const float low_starts[] = {unit, -unit, 5 * unit, FLT_MIN, -1.5f * FLT_MIN, 1e-30f, -3.0f, 20000.0f};
    const float low_alphas[] = {0.28196982f, 0.16412391f, 0.09479305f, 0.758547f};
    const float radio_alpha = 0.28196982f, radio_hp_alpha = 0.037786055f;

    for (const FloatMode &mode : every_float_mode()) {
        InFloatMode in_mode(mode);
        SCOPED_TRACE("rounding " + std::to_string(mode.round) + ", MXCSR bits " + std::to_string(mode.csr_bits));
        for (int width : {1, 2}) {
            // The radio: lp and hpIn at L, hpOut around the bounds, both signs.
            const FilterCoefficients radio{radio_alpha, 1.0f - radio_alpha, 1.0f - radio_hp_alpha};
            std::vector<float> highs;
            for (float L : settled_lows) {
                for (float m : of_floor) highs.push_back(m * 134217728.0f * std::fabs(L));
                for (float h : absolute) highs.push_back(h);
                for (float h : highs) {
                    for (float sign : {1.0f, -1.0f}) {
                        const FilterChannel start[2] = {{L, L, sign * h}, {L, L, -sign * h * 0.5f}};
                        const std::string diff = kernels_against_plain(radio, true, start, width);
                        ASSERT_EQ(diff, "") << "width " << width << ", L " << L << ", hpOut " << sign * h;
                    }
                }
                highs.clear();
            }
            // The low-pass levels: lpState from subnormal to loud.
            for (float a : low_alphas) {
                const FilterCoefficients low{a, 1.0f - a, 0.0f};
                for (float lp : low_starts) {
                    const FilterChannel start[2] = {{lp, 0.0f, 0.0f}, {-lp, 0.0f, 0.0f}};
                    const std::string diff = kernels_against_plain(low, false, start, width);
                    ASSERT_EQ(diff, "") << "width " << width << ", lpAlpha " << a << ", lpState " << lp;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The playback path allocates nothing.

TEST(AudioFilterPlayback, ProcessAllocatesNothing) {
    Block block = speech_like(1920, 1);
    audio_filter_init();
    const long before = alloc_count();
    for (MuffleLevel level : kFilterLevels) {
        audio_filter_set_muffle(9, level);
        for (int channels : {1, 2}) audio_filter_process(9, block.data(), 960, channels);
    }
    EXPECT_EQ(alloc_count(), before);
}

// ---------------------------------------------------------------------------
// The server thread changes levels (and a reset runs now and then) while the
// playback thread filters blocks of the same slot. Bounded by a fixed number
// of blocks; run in the tsan preset, it must give no report. Each block of
// input within +-10000 gives outputs within +-20000 whatever mix of level and
// coefficients the block starts with.

TEST(AudioFilterThreads, LevelsChangeWhileBlocksAreFiltered) {
    audio_filter_init();
    std::atomic<bool> done{false};
    std::atomic<long> changes{0};
    qem_test::Thread server([&] {
        const MuffleLevel cycle[] = {MUFFLE_MUFFLED, MUFFLE_RADIO, MUFFLE_NONE, MUFFLE_VEHICLE,
                                     MUFFLE_RADIO,   MUFFLE_LIGHT, 7,           MUFFLE_MUFFLED};
        long i = 0;
        while (!done.load(std::memory_order_relaxed) && i < 2000000) {
            const anyID client = (i & 1) ? 5 : 517;
            audio_filter_set_muffle(client, cycle[i % 8]);
            if (i % 64 == 63) audio_filter_reset_all();
            (void)audio_filter_get_muffle(5);
            ++i;
            if (i % 16 == 0) std::this_thread::yield();
        }
        changes.store(i);
    });
    qem_test::Thread playback([&] {
        Block block(1920);
        Rng r(9);
        long bad = 0;
        for (int n = 0; n < 1500; ++n) {
            for (short &v : block) v = static_cast<short>(r.range(-10000, 10000));
            const int channels = (n & 1) ? 2 : 1;
            audio_filter_process(5, block.data(), 960, channels);
            for (short v : block)
                if (v > 20000 || v < -20000) ++bad;
        }
        done.store(true);
        EXPECT_EQ(bad, 0);
    });
    playback.join();
    server.join();
    EXPECT_GT(changes.load(), 0);
    // The bank is sound afterwards.
    audio_filter_init();
    audio_filter_set_muffle(5, MUFFLE_RADIO);
    EXPECT_EQ(run(5, constant(4, 10000)), (Block{3527, 5926, 7520, 8542}));
}

} // namespace
