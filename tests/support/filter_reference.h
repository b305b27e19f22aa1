// A plain reference of one filter slot: one statement per step, on plain
// fields, value by value in block order; the filter bank must give the same
// samples bit for bit. The coefficients of a level are set by the user of
// the reference (from the rule or from the table). Also the signals the
// filter checks use: xorshift32 noise and speech-like noise.
#ifndef QEM_TESTS_SUPPORT_FILTER_REFERENCE_H
#define QEM_TESTS_SUPPORT_FILTER_REFERENCE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace filter_ref {

struct RefSlot {
    int32_t level = 0;
    float lpAlpha = 1.0f, hpAlpha = 0.0f;
    float lpState[2] = {0, 0}, hpPrevIn[2] = {0, 0}, hpPrevOut[2] = {0, 0};
};

// The reset keeps hpAlpha and the high-pass state.
inline void ref_reset(RefSlot &s) {
    s.level = 0;
    s.lpAlpha = 1.0f;
    s.lpState[0] = s.lpState[1] = 0.0f;
}

inline short ref_clamp(float v, float lo, float hi) {
    if (v > hi) return static_cast<short>(hi);
    if (v < lo) return static_cast<short>(lo);
    return static_cast<short>(v); // truncation toward zero in every rounding mode
}

// The low-pass and high-pass coefficients of a level, from the rule or
// from the table.
using RefCoefficients = void (*)(int32_t level, float &lp, float &hp);

// The slot at `level`: a change takes the level's coefficients and keeps
// the filter's state.
inline void ref_set(RefSlot &s, int32_t level, RefCoefficients coefficients) {
    if (s.level == level) return;
    s.level = level;
    coefficients(level, s.lpAlpha, s.hpAlpha);
}

// One block on one slot.
inline void ref_process(RefSlot &s, short *x, int frames, int channels) {
    if (s.level == 0) return;
    const float a = s.lpAlpha;
    const float one_minus_a = 1.0f - a;
    const float one_minus_hp = 1.0f - s.hpAlpha;
    if (frames <= 0) return;
    const int width = channels > 1 ? 2 : 1;
    const long count = static_cast<long>(frames) * width;
    for (long i = 0; i < count; ++i) {
        const int c = width == 2 ? static_cast<int>(i % 2) : 0;
        const float xf = static_cast<float>(x[i]);
        const float new_part = xf * a;
        const float old_part = s.lpState[c] * one_minus_a;
        const float lp = new_part + old_part;
        s.lpState[c] = lp;
        if (s.level == 4) {
            const float sum = s.hpPrevOut[c] + lp;
            const float diff = sum - s.hpPrevIn[c];
            const float hp = diff * one_minus_hp;
            s.hpPrevIn[c] = lp;
            s.hpPrevOut[c] = hp;
            const float out = hp * 1.3f;
            x[i] = ref_clamp(out, -20000.0f, 20000.0f);
        } else {
            x[i] = ref_clamp(lp, -32768.0f, 32767.0f);
        }
    }
}

// xorshift32: the same numbers on every platform.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed ? seed : 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
};

using Block = std::vector<short>;

// Uniform noise in [-amplitude, amplitude].
inline Block noise(size_t n, uint32_t seed, int amplitude) {
    Rng r(seed);
    Block b(n);
    for (short &v : b) v = static_cast<short>(r.range(-amplitude, amplitude));
    return b;
}

} // namespace filter_ref

#endif
