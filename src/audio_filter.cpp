// The filter bank: one slot per client ID (the ID's low 9 bits)
// holding a level, its two coefficients and the running filter state, and the
// block filter that the playback hook runs on every decoded voice block.
//
// Exactness
// ---------
// Every product and every sum is a single-precision operation of its own,
// in the filter's written order: the build passes -ffp-contract=off and no fast-math
// (MSVC: /fp:precise), so nothing is fused into an FMA or re-associated, and
// x86-64 evaluates float in float (FLT_EVAL_METHOD 0, checked below). The
// block loop (see "The block loop" below) only groups operations that do not
// depend on each other; every value goes through the same operations in the
// same order, and SSE2 lanes round exactly like scalar single precision.
//
// Threads
// -------
// The server thread calls audio_filter_set_muffle, the host's playback thread
// audio_filter_process, with no lock. Every field of a slot is a lock-free
// 32-bit std::atomic, so each is read and written whole:
// - set_muffle stores the level first, then the coefficients (release, so a
//   thread that sees a new coefficient also sees the level stored before it).
// - process reads the level and the coefficients once at the start of a
//   block; a block that starts during a change may run with the level and
//   coefficients of either side of the change, mixed, which is harmless.
//   It loads the filter state into locals, runs the block on the locals only
//   and stores the state back at the end (relaxed): only the playback thread
//   writes the state while the plug-in runs, but init, reset_all and shutdown
//   write it from other threads, and they must not race with it.
// All accesses are relaxed apart from the coefficient stores. On x86-64 they
// are plain 32-bit loads and stores; the playback path allocates nothing,
// locks nothing and calls nothing.
// Left as it is: a block that is running while a reset (or init) clears the
// state stores its own state back at its end, so that slot keeps the block's
// lpState instead of 0; its level is 0 by then, and the next level set starts
// from that state rather than from zero. The resets are not meant to run
// alongside set_muffle: a level stored between a reset's level and lpAlpha
// stores could keep lpAlpha 1.0.
//
// Silence
// -------
// After a voice stops, a run of zero samples lets the state decay until it
// settles at zero or on a tiny subnormal value that the filter maps onto
// itself (x * b rounds back to x for b above 0.5). Many CPUs take a slow
// micro-code path for each subnormal operation, and the filter would keep
// paying it on every silent block. A block therefore first checks, with the
// exact filter step, whether its state is settled: one step on a zero input
// leaves every state value bit for bit unchanged. If so, its leading zero
// frames are skipped: the filter would compute the same state again for each
// of them and write back an output of 0, that is the input itself. The
// result is bit for bit that of running every sample.

#include "audio_filter.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#define QEM_AUDIO_SSE2 1
#include <emmintrin.h>
#else
#define QEM_AUDIO_SSE2 0
#endif

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD > 0
#error "the filters need float arithmetic evaluated in single precision (FLT_EVAL_METHOD 0)"
#endif

namespace {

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

// The coefficient rule dt / (RC + dt) with RC = 1 / (2 pi fc), evaluated step
// by step in single precision.
constexpr float kTwoPi = 6.2831855f;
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

constexpr float kRadioGain = 1.3f;

// Clamp, then truncate toward zero: above hi gives hi, below lo gives lo,
// anything else is truncated (the filters never make a NaN).
inline short clamp_to_short(float v, float lo, float hi) {
    if (v > hi) {
        return static_cast<short>(hi);
    }
    if (v < lo) {
        return static_cast<short>(lo);
    }
    return static_cast<short>(static_cast<int>(v));
}

inline bool is_tiny(float v) { return v < FLT_MIN && v > -FLT_MIN; } // zero or subnormal

inline bool same_bits(float a, float b) {
    uint32_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

// One step of each filter. Every named temporary is one rounded operation,
// in this order: lp = x * lpAlpha + lpState * (1 - lpAlpha), where the
// product x * lpAlpha (`in`) comes precomputed, as it does not depend on the
// state; hp = ((hpPrevOut + lp) - hpPrevIn) * (1 - hpAlpha).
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

// The filter state of one channel, in locals for the length of one block.
struct LowPassState {
    float lp;
};
struct RadioState {
    float lp, hpIn, hpOut;
};

// Whether the state is settled: a step on a zero input gives it back bit for
// bit (and, the state being tiny, its output is 0).
inline bool settled(LowPassState s, float a, float b) {
    if (!is_tiny(s.lp)) {
        return false;
    }
    return same_bits(low_pass(0.0f * a, b, s.lp), s.lp);
}

inline bool settled(RadioState s, float a, float b, float hb) {
    if (!is_tiny(s.lp) || !is_tiny(s.hpIn) || !is_tiny(s.hpOut)) {
        return false;
    }
    const RadioState before = s;
    s.lp = low_pass(0.0f * a, b, s.lp);
    high_pass(s.lp, hb, s.hpIn, s.hpOut);
    return same_bits(s.lp, before.lp) && same_bits(s.hpIn, before.hpIn) &&
           same_bits(s.hpOut, before.hpOut);
}

// The number of leading zero values among the first n of the block.
inline std::ptrdiff_t leading_zeros(const short *samples, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t four;
        std::memcpy(&four, samples + i, sizeof four);
        if (four != 0) {
            break;
        }
    }
    while (i < n && samples[i] == 0) {
        ++i;
    }
    return i;
}

// The block loop
// --------------
// The dependency chain of a filter is its recurrence: lp = in + lp * b, one
// multiply and one add per value, and for the radio also hp = ((hp + lp) -
// hpIn) * hb, an add, a subtract and a multiply. Everything else is
// independent per value, so the block runs in groups of kGroup values (whole
// stereo frames) through three passes over a small stack buffer:
//   1. in = float(x) * lpAlpha for every value, with SSE2 eight at a time;
//   2. the recurrence, value by value in block order, on the state in locals:
//      the chain and nothing else (one loop per filter and layout);
//   3. the radio's gain, the clamp and the conversion, eight at a time.
// Pass 3 of a group runs after pass 2 of the next one, from the other of two
// buffers: by then the scalar stores of the recurrence have left the store
// buffer, and the vector loads do not stall on them. Values after the last
// whole group go through the same passes, the vector parts in scalar code.
// Without SSE2 (not an x86-64 target) the passes are scalar throughout.
constexpr std::ptrdiff_t kGroup = 16;
static_assert(kGroup % 8 == 0 && (kGroup & (kGroup - 1)) == 0, "whole SSE groups, a power of two");

// buf[j] = float(x[j]) * a for j < m.
inline void scale_inputs(const short *x, std::ptrdiff_t m, float a, float *buf) {
    std::ptrdiff_t j = 0;
#if QEM_AUDIO_SSE2
    const __m128 va = _mm_set1_ps(a);
    for (; j + 8 <= m; j += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + j));
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); // sign-extended
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_store_ps(buf + j, _mm_mul_ps(_mm_cvtepi32_ps(lo), va));
        _mm_store_ps(buf + j + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), va));
    }
#endif
    for (; j < m; ++j) {
        buf[j] = static_cast<float>(x[j]) * a;
    }
}

// x[j] = clamp_to_short(buf[j], -32768, 32767) for j < m.
inline void write_low_pass(const float *buf, std::ptrdiff_t m, short *x) {
    std::ptrdiff_t j = 0;
#if QEM_AUDIO_SSE2
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    for (; j + 8 <= m; j += 8) {
        const __m128 y0 = _mm_max_ps(_mm_min_ps(_mm_load_ps(buf + j), hi), lo);
        const __m128 y1 = _mm_max_ps(_mm_min_ps(_mm_load_ps(buf + j + 4), hi), lo);
        // Truncation toward zero; the values are in range, so the saturating
        // pack only narrows them.
        const __m128i v = _mm_packs_epi32(_mm_cvttps_epi32(y0), _mm_cvttps_epi32(y1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(x + j), v);
    }
#endif
    for (; j < m; ++j) {
        x[j] = clamp_to_short(buf[j], -32768.0f, 32767.0f);
    }
}

// x[j] = clamp_to_short(buf[j] * 1.3, -20000, 20000) for j < m.
inline void write_radio(const float *buf, std::ptrdiff_t m, short *x) {
    std::ptrdiff_t j = 0;
#if QEM_AUDIO_SSE2
    const __m128 gain = _mm_set1_ps(kRadioGain), lo = _mm_set1_ps(-20000.0f), hi = _mm_set1_ps(20000.0f);
    for (; j + 8 <= m; j += 8) {
        const __m128 g0 = _mm_mul_ps(_mm_load_ps(buf + j), gain);
        const __m128 g1 = _mm_mul_ps(_mm_load_ps(buf + j + 4), gain);
        const __m128 y0 = _mm_max_ps(_mm_min_ps(g0, hi), lo);
        const __m128 y1 = _mm_max_ps(_mm_min_ps(g1, hi), lo);
        const __m128i v = _mm_packs_epi32(_mm_cvttps_epi32(y0), _mm_cvttps_epi32(y1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(x + j), v);
    }
#endif
    for (; j < m; ++j) {
        x[j] = clamp_to_short(buf[j] * kRadioGain, -20000.0f, 20000.0f);
    }
}

// Pass 2 of each filter and layout: in place on buf, state in locals.

inline void low_pass_mono_chain(float *buf, std::ptrdiff_t m, float b, LowPassState &s) {
    float lp = s.lp;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        lp = low_pass(buf[j], b, lp);
        buf[j] = lp;
    }
    s.lp = lp;
}

inline void low_pass_stereo_chain(float *buf, std::ptrdiff_t m, float b, LowPassState &left,
                                  LowPassState &right) {
    float lp0 = left.lp, lp1 = right.lp;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        lp0 = low_pass(buf[j], b, lp0);
        buf[j] = lp0;
        lp1 = low_pass(buf[j + 1], b, lp1);
        buf[j + 1] = lp1;
    }
    left.lp = lp0;
    right.lp = lp1;
}

inline void radio_mono_chain(float *buf, std::ptrdiff_t m, float b, float hb, RadioState &state) {
    RadioState s = state;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        s.lp = low_pass(buf[j], b, s.lp);
        buf[j] = high_pass(s.lp, hb, s.hpIn, s.hpOut);
    }
    state = s;
}

inline void radio_stereo_chain(float *buf, std::ptrdiff_t m, float b, float hb, RadioState &left,
                               RadioState &right) {
    RadioState s0 = left, s1 = right;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        s0.lp = low_pass(buf[j], b, s0.lp);
        buf[j] = high_pass(s0.lp, hb, s0.hpIn, s0.hpOut);
        s1.lp = low_pass(buf[j + 1], b, s1.lp);
        buf[j + 1] = high_pass(s1.lp, hb, s1.hpIn, s1.hpOut);
    }
    left = s0;
    right = s1;
}

// Quiet groups
// ------------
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
// Such a group runs the short chain, one multiply per value (instead of a
// multiply and an add, or an add, a subtract and a multiply), and then checks
// with the filter's own operations that the operand came back bit for bit at
// the group's last step; if it did not, the group runs again with the full
// step. One check covers the group, because the values that can fail it are
// the smallest ones and the chain only shrinks them:
// - multiplying by a factor 0 <= f < 1 keeps the sign and never makes a
//   magnitude larger, whatever the rounding mode (and flushing subnormals to
//   zero only makes them smaller), so within a group |lp| (or |hp|) falls or
//   stays, and the last step's operand is the smallest;
// - +0 + k is k exactly for every finite k other than 0, except a subnormal
//   k when the thread flushes subnormals (DAZ or FTZ): a nonzero last k that
//   comes back shows that no flushing applies to it, and every earlier k is
//   at least as large, so each comes back too;
// - with 0 < |L| <= 2^-27 |h|, L is below a quarter of h's ulp: both (h + L)
//   and its difference with L are inexact, so under a directed rounding mode
//   the pair cannot give h back, while under rounding to nearest it gives h
//   back for this h and for every larger one. With L = 0 (or a subnormal L
//   read as 0) the pair is exact for every nonzero h. So an operand that comes
//   back and is at least 2^27 |L| shows that every earlier one comes back.
// - with |h| and |L| at most 2^-126 (the subnormal range), h + L and its
//   difference with L are exact, multiples of 2^-149, unless the thread
//   flushes subnormals; a nonzero last h that comes back shows that it does
//   not, so when the group's first operand is in that range too, every one
//   of them comes back. Between the two ranges (|h| from 2^-126 up to
//   2^27 |L|, about a hundred values) the groups take the full step.
// Every value is therefore the filter's own result, in whatever
// floating-point mode the calling thread has set. The caller checks once per
// block that in is +0 and the factors b and hb are within [0, 1).

// Whether the group's m values are all zero.
inline bool all_zero(const short *x, std::ptrdiff_t m) { return leading_zeros(x, m) == m; }

// Whether a block may try quiet groups: in = 0 * a is +0, and the factors
// are within [0, 1).
inline bool quiet_factors(float a, float f) { return same_bits(0.0f * a, 0.0f) && f >= 0.0f && f < 1.0f; }

// Whether a radio channel's low-pass has settled, so that a zero input leaves
// lp and hpIn as they are (the prefilter: only a tiny lp can settle).
inline bool low_pass_settled(const RadioState &s, float a, float b) {
    return is_tiny(s.lp) && same_bits(s.hpIn, s.lp) && same_bits(low_pass(0.0f * a, b, s.lp), s.lp);
}

// The checks of a quiet group's last step: in + kept gives a nonzero kept
// back; (h + L) - L gives h back, with |h| at least `floor` = 2^27 |L|
// (worked out once per quiet stretch, as a subnormal L makes the multiply
// slow).
inline bool kept_comes_back(float in, float kept) { return kept != 0.0f && kept == kept && same_bits(in + kept, kept); }

inline float hp_floor(float L) { return 134217728.0f * std::fabs(L); } // 2^27 |L|

// Whether a quiet group may start from h: in one of the two ranges.
inline bool hp_may_quiet(float h, float L, float floor) {
    return std::fabs(h) >= floor || (std::fabs(h) <= FLT_MIN && std::fabs(L) <= FLT_MIN);
}

// `first` and `h` are the operands of the group's first and last step.
inline bool hp_comes_back(float first, float h, float L, float floor) {
    const float sum = h + L;
    const float back = sum - L;
    if (!same_bits(back, h)) {
        return false;
    }
    if (std::fabs(h) >= floor) {
        return true; // rounding to nearest, far above L
    }
    return h != 0.0f && std::fabs(first) <= FLT_MIN && std::fabs(L) <= FLT_MIN; // exact, subnormal range
}

// The quiet groups. The low-pass ones give buf the lp values, the radio
// ones the hp values. False, with the state untouched, when the check fails
// (buf then holds a mix, and the caller fills it again).
inline bool low_pass_mono_quiet(float *buf, std::ptrdiff_t m, float b, LowPassState &s) {
    const float in = buf[0]; // +0, as every in of the group
    float lp = s.lp;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        lp = lp * b;
        buf[j] = lp;
    }
    if (!kept_comes_back(in, lp)) {
        return false;
    }
    s.lp = lp;
    return true;
}

inline bool low_pass_stereo_quiet(float *buf, std::ptrdiff_t m, float b, LowPassState &left,
                                  LowPassState &right) {
    const float in = buf[0];
    float lp0 = left.lp, lp1 = right.lp;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        lp0 = lp0 * b;
        lp1 = lp1 * b;
        buf[j] = lp0;
        buf[j + 1] = lp1;
    }
    if (!kept_comes_back(in, lp0) || !kept_comes_back(in, lp1)) {
        return false;
    }
    left.lp = lp0;
    right.lp = lp1;
    return true;
}

inline bool radio_mono_quiet(float *buf, std::ptrdiff_t m, float hb, float floor, RadioState &s) {
    if (!hp_may_quiet(s.hpOut, s.lp, floor)) {
        return false;
    }
    const float first = s.hpOut;
    float hp = first, last = hp;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        last = hp;
        hp = hp * hb;
        buf[j] = hp;
    }
    if (!hp_comes_back(first, last, s.lp, floor)) {
        return false;
    }
    s.hpOut = hp;
    return true;
}

inline bool radio_stereo_quiet(float *buf, std::ptrdiff_t m, float hb, float floor0, float floor1, RadioState &left,
                               RadioState &right) {
    if (!hp_may_quiet(left.hpOut, left.lp, floor0) || !hp_may_quiet(right.hpOut, right.lp, floor1)) {
        return false;
    }
    const float first0 = left.hpOut, first1 = right.hpOut;
    float hp0 = first0, hp1 = first1, last0 = hp0, last1 = hp1;
    for (std::ptrdiff_t j = 0; j < m; j += 2) {
        last0 = hp0;
        last1 = hp1;
        hp0 = hp0 * hb;
        hp1 = hp1 * hb;
        buf[j] = hp0;
        buf[j + 1] = hp1;
    }
    if (!hp_comes_back(first0, last0, left.lp, floor0) || !hp_comes_back(first1, last1, right.lp, floor1)) {
        return false;
    }
    left.hpOut = hp0;
    right.hpOut = hp1;
    return true;
}

// Runs the three passes over the block's n values, group by group. Before
// each group, a settled state lets the block skip the zero values that follow
// (whole frames of `frame` values): for each of them the filter would compute
// the same state again and write back an output of 0, the input itself.
// chain(buf, m, x) runs pass 2 on the group's buffer; x is the group's input.
template <class Settled, class Chain, class Write>
inline void run_block(short *samples, std::ptrdiff_t n, std::ptrdiff_t frame, float a, Settled is_settled,
                      Chain chain, Write write) {
    alignas(16) float buf[2][kGroup];
    int cur = 0;
    short *pending = nullptr;
    std::ptrdiff_t pending_m = 0;
    std::ptrdiff_t i = 0;
    while (i < n) {
        if (samples[i] == 0 && is_settled()) {
            i += leading_zeros(samples + i, n - i) & ~(frame - 1);
            if (i >= n) {
                break;
            }
        }
        const std::ptrdiff_t m = n - i < kGroup ? n - i : kGroup; // whole frames: n and i are multiples of frame
        scale_inputs(samples + i, m, a, buf[cur]);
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

void low_pass_mono(short *samples, std::ptrdiff_t n, float a, float b, LowPassState &s) {
    LowPassState st = s;
    const bool may_quiet = quiet_factors(a, b);
    run_block(
        samples, n, 1, a, [&] { return settled(st, a, b); },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m)) {
                if (low_pass_mono_quiet(buf, m, b, st)) {
                    return;
                }
                scale_inputs(x, m, a, buf); // the inputs again, for the full step
            }
            low_pass_mono_chain(buf, m, b, st);
        },
        write_low_pass);
    s = st;
}

void low_pass_stereo(short *samples, std::ptrdiff_t n, float a, float b, LowPassState &left,
                     LowPassState &right) {
    LowPassState l = left, r = right;
    const bool may_quiet = quiet_factors(a, b);
    run_block(
        samples, n, 2, a, [&] { return settled(l, a, b) && settled(r, a, b); },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m)) {
                if (low_pass_stereo_quiet(buf, m, b, l, r)) {
                    return;
                }
                scale_inputs(x, m, a, buf); // the inputs again, for the full step
            }
            low_pass_stereo_chain(buf, m, b, l, r);
        },
        write_low_pass);
    left = l;
    right = r;
}

// `quiet` tells whether the low-pass is known to be settled: checked at the
// first silent group, it holds while the groups run quiet, as they change
// neither lp nor hpIn.
void radio_mono(short *samples, std::ptrdiff_t n, float a, float b, float hb, RadioState &s) {
    RadioState st = s;
    bool quiet = false;
    float floor = -1.0f; // hp_floor of the settled lp, once quiet
    const bool may_quiet = quiet_factors(a, hb);
    run_block(
        samples, n, 1, a, [&] { return settled(st, a, b, hb); },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m) && (quiet || (quiet = low_pass_settled(st, a, b)))) {
                if (floor < 0.0f) {
                    floor = hp_floor(st.lp);
                }
                if (radio_mono_quiet(buf, m, hb, floor, st)) {
                    return;
                }
                scale_inputs(x, m, a, buf); // the inputs again, for the full step
            }
            quiet = false;
            floor = -1.0f;
            radio_mono_chain(buf, m, b, hb, st);
        },
        write_radio);
    s = st;
}

void radio_stereo(short *samples, std::ptrdiff_t n, float a, float b, float hb, RadioState &left,
                  RadioState &right) {
    RadioState l = left, r = right;
    bool quiet = false;
    float floor0 = -1.0f, floor1 = -1.0f; // hp_floor of the settled lps, once quiet
    const bool may_quiet = quiet_factors(a, hb);
    run_block(
        samples, n, 2, a, [&] { return settled(l, a, b, hb) && settled(r, a, b, hb); },
        [&](float *buf, std::ptrdiff_t m, const short *x) {
            if (may_quiet && all_zero(x, m) &&
                (quiet || (quiet = low_pass_settled(l, a, b) && low_pass_settled(r, a, b)))) {
                if (floor0 < 0.0f) {
                    floor0 = hp_floor(l.lp);
                    floor1 = hp_floor(r.lp);
                }
                if (radio_stereo_quiet(buf, m, hb, floor0, floor1, l, r)) {
                    return;
                }
                scale_inputs(x, m, a, buf); // the inputs again, for the full step
            }
            quiet = false;
            floor0 = floor1 = -1.0f;
            radio_stereo_chain(buf, m, b, hb, l, r);
        },
        write_radio);
    left = l;
    right = r;
}

// Puts the level, lpAlpha and lpState back to their reset values; what else
// is cleared is up to the caller.
void reset_slot(ClientFilter &f) {
    f.level.store(MUFFLE_NONE, relaxed);
    f.lpAlpha.store(1.0f, relaxed);
    f.lpState[0].store(0.0f, relaxed);
    f.lpState[1].store(0.0f, relaxed);
}

} // namespace

void audio_filter_init(void) {
    // Every field zero, then lpAlpha 1.0.
    for (ClientFilter &f : filters) {
        f.level.store(MUFFLE_NONE, relaxed);
        f.lpAlpha.store(1.0f, relaxed);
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
        lpAlpha = coefficient(kLowPassCutoff[level - 1]);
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
    const float a = f.lpAlpha.load(relaxed);
    const float b = 1.0f - a;
    if (frames <= 0) {
        return;
    }
    const std::ptrdiff_t n = frames;
    const bool stereo = channels > 1;

    if (level == MUFFLE_RADIO) {
        const float hb = 1.0f - f.hpAlpha.load(relaxed);
        RadioState s0{f.lpState[0].load(relaxed), f.hpPrevIn[0].load(relaxed),
                      f.hpPrevOut[0].load(relaxed)};
        if (stereo) {
            RadioState s1{f.lpState[1].load(relaxed), f.hpPrevIn[1].load(relaxed),
                          f.hpPrevOut[1].load(relaxed)};
            radio_stereo(samples, 2 * n, a, b, hb, s0, s1);
            f.lpState[1].store(s1.lp, relaxed);
            f.hpPrevIn[1].store(s1.hpIn, relaxed);
            f.hpPrevOut[1].store(s1.hpOut, relaxed);
        } else {
            radio_mono(samples, n, a, b, hb, s0);
        }
        f.lpState[0].store(s0.lp, relaxed);
        f.hpPrevIn[0].store(s0.hpIn, relaxed);
        f.hpPrevOut[0].store(s0.hpOut, relaxed);
        return;
    }

    LowPassState s0{f.lpState[0].load(relaxed)};
    if (stereo) {
        LowPassState s1{f.lpState[1].load(relaxed)};
        low_pass_stereo(samples, 2 * n, a, b, s0, s1);
        f.lpState[1].store(s1.lp, relaxed);
    } else {
        low_pass_mono(samples, n, a, b, s0);
    }
    f.lpState[0].store(s0.lp, relaxed);
}

void audio_filter_reset_all(void) {
    for (ClientFilter &f : filters) {
        reset_slot(f); // hpAlpha, hpPrevIn and hpPrevOut keep their values
    }
}

void audio_filter_shutdown(void) {
    for (ClientFilter &f : filters) {
        reset_slot(f); // hpAlpha, hpPrevIn and hpPrevOut keep their values
    }
}
