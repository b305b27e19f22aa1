// The filter bank's block kernels: the filter of audio_filter.cpp run a
// group of values at a time, with the independent work (conversion, input
// scaling, gain, clamp) in vector helpers and only the recurrence in scalar
// code, and with two shortcuts for silence: a settled state skips zero input
// outright, and quiet groups run the shorter chain that zero input leaves.
// The samples and the state come out bit for bit as the plain form gives
// them, in every floating-point mode; the argument is next to each part, and
// for the quiet groups in docs/filter-exactness.md.

#include "audio_filter_internal.h"
#include "platform/simd.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(FLT_EVAL_METHOD <= 0, "the filters need float arithmetic evaluated in single precision");

namespace {

inline bool is_tiny(float v) { return v < FLT_MIN && v > -FLT_MIN; } // zero or subnormal

inline bool same_bits(float a, float b) {
    uint32_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

// One step of each filter, as in the plain form: every named temporary is one
// rounded operation, in the same order, lp = x * lpAlpha + lpState *
// (1 - lpAlpha), where the product x * lpAlpha (`in`) comes precomputed, as
// it does not depend on the state; hp = ((hpPrevOut + lp) - hpPrevIn) *
// (1 - hpAlpha).
inline float low_pass(float in, float b, float lp) {
    const float kept = lp * b;
    return in + kept;
}

inline float high_pass(float lp, float hb, float &hpIn, float &hpOut) {
    const float sum = hpOut + lp;
    const float diff = sum - hpIn;
    const float hp = diff * hb;
    hpIn = lp;
    hpOut = hp;
    return hp;
}

// Settled silence
// After a voice stops, a run of zero samples lets the state decay until it
// settles at zero or on a tiny subnormal value that the filter maps onto
// itself (x * b rounds back to x for b above 0.5). Many CPUs take a slow
// micro-code path for each subnormal operation, and the filter would keep
// paying it on every silent block. Before each group the block therefore
// checks, with the exact filter step, whether its state is settled: one step
// on a zero input leaves every state value bit for bit unchanged. If so, the
// zero frames that follow are skipped: the filter would compute the same
// state again for each of them and write back an output of 0, that is the
// input itself.

// Whether a low-pass state is settled: a step on a zero input gives it back
// bit for bit (and, the state being tiny, its output is 0).
inline bool low_pass_is_settled(float lp, float a, float b) {
    if (!is_tiny(lp)) {
        return false;
    }
    return same_bits(low_pass(0.0f * a, b, lp), lp);
}

// The same for a radio channel: lp, hpIn and hpOut all come back.
inline bool radio_is_settled(float lp, float hpIn, float hpOut, float a, float b, float hb) {
    if (!is_tiny(lp) || !is_tiny(hpIn) || !is_tiny(hpOut)) {
        return false;
    }
    const float lp1 = low_pass(0.0f * a, b, lp);
    float in = hpIn, out = hpOut;
    high_pass(lp1, hb, in, out);
    return same_bits(lp1, lp) && same_bits(in, hpIn) && same_bits(out, hpOut);
}

// The block loop
// The dependency chain of a filter is its recurrence: lp = in + lp * b, one
// multiply and one add per value, and for the radio also hp = ((hp + lp) -
// hpIn) * hb, an add, a subtract and a multiply. Everything else is
// independent per value, so the block runs in groups of kGroup values (whole
// stereo frames) through three passes over a small stack buffer:
//   1. in = float(x) * lpAlpha for every value (simd_scale_samples);
//   2. the recurrence, value by value in block order, on the state in locals:
//      the chain and nothing else (one loop per filter and layout);
//   3. the radio's gain, the clamp and the conversion (simd_store_samples).
// Pass 3 of a group runs after pass 2 of the next one, from the other of two
// buffers: by then the scalar stores of the recurrence have left the store
// buffer, and the vector loads do not stall on them. The values after the
// last whole group of the block (fewer than kGroup) go through the plain form.
constexpr std::ptrdiff_t kGroup = 16;
static_assert(kGroup % SIMD_SAMPLE_STEP == 0 && (kGroup & (kGroup - 1)) == 0, "whole vector steps, a power of two");

// Pass 3: the output of the low-pass levels, and of the radio.
inline void write_low_pass(const float *buf, std::ptrdiff_t m, short *x) {
    simd_store_samples(buf, m, kSampleMin, kSampleMax, x);
}

inline void write_radio(const float *buf, std::ptrdiff_t m, short *x) {
    simd_store_samples_gain(buf, m, kRadioGain, -kRadioLimit, kRadioLimit, x);
}

// Pass 2 of each filter and layout: in place on buf. The kernels below hold
// the state in scalar locals for the whole block, not in a struct: that keeps
// it in registers from group to group (a struct copy per group let the
// compiler move part of the state through the stack, on the recurrence's
// path).

inline void low_pass_mono_chain(float *buf, std::ptrdiff_t m, float b, float &lp) {
    float v = lp;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        v = low_pass(buf[j], b, v);
        buf[j] = v;
    }
    lp = v;
}

inline void low_pass_stereo_chain(float *buf, std::ptrdiff_t m, float b, float &lp0, float &lp1) {
    float v0 = lp0, v1 = lp1;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        v0 = low_pass(buf[j], b, v0);
        buf[j] = v0;
        v1 = low_pass(buf[j + 1], b, v1);
        buf[j + 1] = v1;
    }
    lp0 = v0;
    lp1 = v1;
}

inline void radio_mono_chain(float *buf, std::ptrdiff_t m, float b, float hb, float &lp, float &hpIn, float &hpOut) {
    float v = lp, in = hpIn, out = hpOut;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        v = low_pass(buf[j], b, v);
        buf[j] = high_pass(v, hb, in, out);
    }
    lp = v;
    hpIn = in;
    hpOut = out;
}

inline void radio_stereo_chain(float *buf, std::ptrdiff_t m, float b, float hb, float &lp0, float &hpIn0, float &hpOut0,
                               float &lp1, float &hpIn1, float &hpOut1) {
    float v0 = lp0, in0 = hpIn0, out0 = hpOut0;
    float v1 = lp1, in1 = hpIn1, out1 = hpOut1;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        v0 = low_pass(buf[j], b, v0);
        buf[j] = high_pass(v0, hb, in0, out0);
        v1 = low_pass(buf[j + 1], b, v1);
        buf[j + 1] = high_pass(v1, hb, in1, out1);
    }
    lp0 = v0;
    hpIn0 = in0;
    hpOut0 = out0;
    lp1 = v1;
    hpIn1 = in1;
    hpOut1 = out1;
}

// Quiet groups
// A group of zero inputs (the end of a talk spurt) has in = 0 * lpAlpha = +0
// for every value, and two of the filter's operations then mostly give one
// operand back unchanged:
// - the low-pass step lp = in + lp * b is lp * b whenever +0 + lp * b gives
//   lp * b back;
// - once a radio channel's low-pass has settled on a value L (a step on a zero
//   input gives L back, bit for bit, and hpIn holds L too), lp and hpIn stay
//   at L, and the high-pass step hp = ((hp + L) - L) * hb is hp * hb whenever
//   (hp + L) - L gives hp back, which it does while hp is far above L. The
//   high-pass takes about three blocks to fall silent after speech, and L is
//   a subnormal value, which makes the full step slower still on many CPUs.
// Such a group runs the short chain, one multiply per value, and then checks
// with the filter's own operations that the operand came back bit for bit at
// the group's last step; if it did not, the group runs again with the full
// step. Why one check at the last step covers the whole group, in every
// rounding mode and with or without flushing of subnormals, is argued in
// docs/filter-exactness.md. In short: the chain only shrinks magnitudes, so
// the last operand is the smallest; it must be nonzero; and a high-pass
// operand counts only in one of two ranges: at least kQuietScale |L|, where
// under rounding to nearest the pair gives it back and under a directed mode
// it cannot, or, with L, at most FLT_MIN, where the pair is exact and only
// flushing could change it. The caller checks once per block that in is +0
// and the factors b and hb are within [0, 1).

// 2^27: with |h| at least this times |L|, L is far below half the gap
// between h and its neighbouring floats.
constexpr float kQuietScale = 134217728.0f;
static_assert(kQuietScale == static_cast<float>(1u << 27), "2^27");

// Whether the group's m values are all zero.
inline bool all_zero(const short *x, std::ptrdiff_t m) { return simd_leading_zero_samples(x, m) == m; }

// Whether a block may try quiet groups: in = 0 * a is +0, and the factors
// are within [0, 1).
inline bool quiet_factors(float a, float f) { return same_bits(0.0f * a, 0.0f) && f >= 0.0f && f < 1.0f; }

// Whether a radio channel's low-pass has settled, so that a zero input leaves
// lp and hpIn as they are (the prefilter: only a tiny lp can settle).
inline bool low_pass_settled(float lp, float hpIn, float a, float b) {
    return is_tiny(lp) && same_bits(hpIn, lp) && same_bits(low_pass(0.0f * a, b, lp), lp);
}

// The checks of a quiet group's last step: in + kept gives a nonzero kept
// back; (h + L) - L gives a nonzero h back, in one of the two ranges, the
// upper one from `floor` = kQuietScale |L| (worked out once per quiet
// stretch, as a subnormal L makes the multiply slow).
inline bool kept_comes_back(float in, float kept) { return kept != 0.0f && kept == kept && same_bits(in + kept, kept); }

inline float hp_floor(float L) { return kQuietScale * std::fabs(L); }

// Whether a quiet group may start from h: in one of the two ranges.
inline bool hp_may_quiet(float h, float L, float floor) {
    return std::fabs(h) >= floor || (std::fabs(h) <= FLT_MIN && std::fabs(L) <= FLT_MIN);
}

// `first` and `h` are the operands of the group's first and last step. A
// zero h fails in both ranges, as does a zero kept in the low-pass: zeros of
// either sign meet other zeros in the pair, and their sums depend on the
// rounding mode. (With rounding to nearest a decaying h never reaches zero.)
inline bool hp_comes_back(float first, float h, float L, float floor) {
    const float sum = h + L;
    const float back = sum - L;
    if (h == 0.0f || !same_bits(back, h)) {
        return false;
    }
    if (std::fabs(h) >= floor) {
        return true; // rounding to nearest far above L, or L read as zero
    }
    return std::fabs(first) <= FLT_MIN && std::fabs(L) <= FLT_MIN; // exact, subnormal range
}

// The quiet groups. The low-pass ones give buf the lp values, the radio
// ones the hp values. False, with the state untouched, when the check fails
// (buf then holds a mix, and the caller fills it again).
inline bool low_pass_mono_quiet(float *buf, std::ptrdiff_t m, float in, float b, float &lp) {
    float v = lp;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        v = v * b;
        buf[j] = v;
    }
    if (!kept_comes_back(in, v)) {
        return false;
    }
    lp = v;
    return true;
}

inline bool low_pass_stereo_quiet(float *buf, std::ptrdiff_t m, float in, float b, float &lp0, float &lp1) {
    float v0 = lp0, v1 = lp1;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        v0 = v0 * b;
        v1 = v1 * b;
        buf[j] = v0;
        buf[j + 1] = v1;
    }
    if (!kept_comes_back(in, v0) || !kept_comes_back(in, v1)) {
        return false;
    }
    lp0 = v0;
    lp1 = v1;
    return true;
}

// `L` is the settled low-pass value, `hpOut` the high-pass state.
inline bool radio_mono_quiet(float *buf, std::ptrdiff_t m, float hb, float floor, float L, float &hpOut) {
    if (!hp_may_quiet(hpOut, L, floor)) {
        return false;
    }
    const float first = hpOut;
    float hp = first, last = hp;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        last = hp;
        hp = hp * hb;
        buf[j] = hp;
    }
    if (!hp_comes_back(first, last, L, floor)) {
        return false;
    }
    hpOut = hp;
    return true;
}

inline bool radio_stereo_quiet(float *buf, std::ptrdiff_t m, float hb, float floor0, float floor1, float L0, float L1,
                               float &hpOut0, float &hpOut1) {
    if (!hp_may_quiet(hpOut0, L0, floor0) || !hp_may_quiet(hpOut1, L1, floor1)) {
        return false;
    }
    const float first0 = hpOut0, first1 = hpOut1;
    float hp0 = first0, hp1 = first1, last0 = hp0, last1 = hp1;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        last0 = hp0;
        last1 = hp1;
        hp0 = hp0 * hb;
        hp1 = hp1 * hb;
        buf[j] = hp0;
        buf[j + 1] = hp1;
    }
    if (!hp_comes_back(first0, last0, L0, floor0) || !hp_comes_back(first1, last1, L1, floor1)) {
        return false;
    }
    hpOut0 = hp0;
    hpOut1 = hp1;
    return true;
}

// Runs the three passes over the block's n values, group by group. Before
// each group, a settled state lets the block skip the zero values that follow
// (whole frames of `frame` values): for each of them the filter would compute
// the same state again and write back an output of 0, the input itself.
// chain(buf, m, x) runs passes 1 and 2 on the group's buffer; x is the
// group's input. (A quiet group needs no pass 1: every in is +0.)
template <class Settled, class Chain, class Write>
inline void run_block(short *samples, std::ptrdiff_t n, std::ptrdiff_t frame, Settled is_settled, Chain chain,
                      Write write) {
    alignas(16) float buf[2][kGroup];
    int cur = 0;
    short *pending = nullptr;
    std::ptrdiff_t pending_m = 0;
    std::ptrdiff_t i = 0;
    while (i < n) {
        if (samples[i] == 0 && is_settled()) {
            i += simd_leading_zero_samples(samples + i, n - i) & ~(frame - 1);
            if (i >= n) {
                break;
            }
        }
        const std::ptrdiff_t m = n - i < kGroup ? n - i : kGroup; // whole frames: n and i are multiples of frame
        chain(buf[cur], m, samples + i);
        if (pending != nullptr) {
            write(buf[cur ^ 1], pending_m, pending);
        }
        pending = samples + i;
        pending_m = m;
        cur ^= 1;
        i += m;
    }
    if (pending != nullptr) {
        write(buf[cur ^ 1], pending_m, pending);
    }
}

// The four block filters. `n` is the number of values (2 * frames for
// stereo).

void low_pass_mono(short *samples, std::ptrdiff_t n, float a, float b, FilterChannel &s) {
    float lp = s.lpState;
    const bool may_quiet = quiet_factors(a, b);
    run_block(
        samples, n, 1, [&] { return low_pass_is_settled(lp, a, b); },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m)) {
                if (low_pass_mono_quiet(buf, m, 0.0f * a, b, lp)) {
                    return;
                }
            }
            simd_scale_samples(x, m, a, buf);
            low_pass_mono_chain(buf, m, b, lp);
        },
        write_low_pass);
    s.lpState = lp;
}

void low_pass_stereo(short *samples, std::ptrdiff_t n, float a, float b, FilterChannel &left, FilterChannel &right) {
    float lp0 = left.lpState, lp1 = right.lpState;
    const bool may_quiet = quiet_factors(a, b);
    run_block(
        samples, n, 2, [&] { return low_pass_is_settled(lp0, a, b) && low_pass_is_settled(lp1, a, b); },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m)) {
                if (low_pass_stereo_quiet(buf, m, 0.0f * a, b, lp0, lp1)) {
                    return;
                }
            }
            simd_scale_samples(x, m, a, buf);
            low_pass_stereo_chain(buf, m, b, lp0, lp1);
        },
        write_low_pass);
    left.lpState = lp0;
    right.lpState = lp1;
}

// `quiet` tells whether the low-pass is known to be settled: checked at the
// first silent group, it holds while the groups run quiet, as they change
// neither lp nor hpIn.
void radio_mono(short *samples, std::ptrdiff_t n, float a, float b, float hb, FilterChannel &s) {
    float lp = s.lpState, hpIn = s.hpPrevIn, hpOut = s.hpPrevOut;
    bool quiet = false;
    float floor = -1.0f; // hp_floor of the settled lp, once quiet
    const bool may_quiet = quiet_factors(a, hb);
    run_block(
        samples, n, 1, [&] { return radio_is_settled(lp, hpIn, hpOut, a, b, hb); },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m) && (quiet || (quiet = low_pass_settled(lp, hpIn, a, b)))) {
                if (floor < 0.0f) {
                    floor = hp_floor(lp);
                }
                if (radio_mono_quiet(buf, m, hb, floor, lp, hpOut)) {
                    return;
                }
            }
            simd_scale_samples(x, m, a, buf);
            quiet = false;
            floor = -1.0f;
            radio_mono_chain(buf, m, b, hb, lp, hpIn, hpOut);
        },
        write_radio);
    s.lpState = lp;
    s.hpPrevIn = hpIn;
    s.hpPrevOut = hpOut;
}

void radio_stereo(short *samples, std::ptrdiff_t n, float a, float b, float hb, FilterChannel &left,
                  FilterChannel &right) {
    float lp0 = left.lpState, hpIn0 = left.hpPrevIn, hpOut0 = left.hpPrevOut;
    float lp1 = right.lpState, hpIn1 = right.hpPrevIn, hpOut1 = right.hpPrevOut;
    bool quiet = false;
    float floor0 = -1.0f, floor1 = -1.0f; // hp_floor of the settled lps, once quiet
    const bool may_quiet = quiet_factors(a, hb);
    run_block(
        samples, n, 2,
        [&] {
            return radio_is_settled(lp0, hpIn0, hpOut0, a, b, hb) && radio_is_settled(lp1, hpIn1, hpOut1, a, b, hb);
        },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m) &&
                (quiet || (quiet = low_pass_settled(lp0, hpIn0, a, b) && low_pass_settled(lp1, hpIn1, a, b)))) {
                if (floor0 < 0.0f) {
                    floor0 = hp_floor(lp0);
                    floor1 = hp_floor(lp1);
                }
                if (radio_stereo_quiet(buf, m, hb, floor0, floor1, lp0, lp1, hpOut0, hpOut1)) {
                    return;
                }
            }
            simd_scale_samples(x, m, a, buf);
            quiet = false;
            floor0 = floor1 = -1.0f;
            radio_stereo_chain(buf, m, b, hb, lp0, hpIn0, hpOut0, lp1, hpIn1, hpOut1);
        },
        write_radio);
    left.lpState = lp0;
    left.hpPrevIn = hpIn0;
    left.hpPrevOut = hpOut0;
    right.lpState = lp1;
    right.hpPrevIn = hpIn1;
    right.hpPrevOut = hpOut1;
}

} // namespace

// Whole groups run through the kernels; the rest of the block, fewer than
// kGroup values, through the plain form, which gives the same values and
// state as the kernels would.
void filter_block_fast(const FilterCoefficients &k, bool radio, FilterChannel *ch, short *samples, std::ptrdiff_t n,
                       int width) {
    const std::ptrdiff_t whole = n & ~(kGroup - 1); // whole stereo frames too: kGroup is even
    if (radio) {
        if (width == 2) {
            radio_stereo(samples, whole, k.lpAlpha, k.lpKeep, k.hpKeep, ch[0], ch[1]);
        } else {
            radio_mono(samples, whole, k.lpAlpha, k.lpKeep, k.hpKeep, ch[0]);
        }
    } else if (width == 2) {
        low_pass_stereo(samples, whole, k.lpAlpha, k.lpKeep, ch[0], ch[1]);
    } else {
        low_pass_mono(samples, whole, k.lpAlpha, k.lpKeep, ch[0]);
    }
    if (whole < n) {
        filter_samples(k, radio, ch, samples + whole, n - whole, width);
    }
}
