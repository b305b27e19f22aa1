// Vector helpers of the platform layer: the only place that picks an
// instruction set. Each helper has one contract and two bodies, SSE2 (every
// x86-64 target) and plain scalar code (any other target); both give the same
// results bit for bit, so the units that call them carry no #if of their own.
#ifndef QEM_PLATFORM_SIMD_H
#define QEM_PLATFORM_SIMD_H

#include <cstddef>

// A macro, as it picks the bodies below with #if.
#if defined(__SSE2__) || defined(_M_X64)
#    define QEM_SIMD_SSE2 1
#    include <emmintrin.h>
#else
#    define QEM_SIMD_SSE2 0
#endif

#if defined(_MSC_VER)
#    include <intrin.h>
#endif

// The index of the lowest set bit of a nonzero mask.
inline int simd_lowest_bit(unsigned mask) {
#if defined(_MSC_VER)
    unsigned long i;
    _BitScanForward(&i, mask);
    return static_cast<int>(i);
#else
    return __builtin_ctz(mask);
#endif
}

// The vector unit's floating-point mode of the calling thread (the SSE
// control word: rounding in SIMD_ROUNDING_BITS, the two flush bits), which
// the host may set as it likes; for the tests that run the filters in every
// mode. Without SSE2 the mode reads 0 and setting it does nothing.
constexpr unsigned SIMD_FLUSH_TO_ZERO = 0x8000u;      // subnormal results become 0
constexpr unsigned SIMD_DENORMALS_ARE_ZERO = 0x0040u; // subnormal inputs read as 0
constexpr unsigned SIMD_ROUNDING_BITS = 0x6000u;      // 0 nearest, 0x2000 down, 0x4000 up, 0x6000 toward 0
inline unsigned simd_float_mode() {
#if QEM_SIMD_SSE2
    return _mm_getcsr();
#else
    return 0;
#endif
}
inline void simd_set_float_mode(unsigned mode) {
#if QEM_SIMD_SSE2
    _mm_setcsr(mode);
#else
    (void)mode;
#endif
}

// Sample conversion
//
// 16-bit samples to single precision and back, for the filter bank. SSE2
// lanes round exactly like scalar single precision, in every rounding mode
// and with or without flushing of subnormals, so the vector and the scalar
// bodies agree bit for bit. Counts that are a multiple of SIMD_SAMPLE_STEP
// run entirely in the vector body; any rest goes through the scalar one.

// Values handled per vector step: eight 16-bit samples, one 128-bit register.
constexpr int SIMD_SAMPLE_STEP = 8;

// out[j] = float(in[j]) * scale for j < n. `out` is 16-byte aligned.
inline void simd_scale_samples(const short *in, std::ptrdiff_t n, float scale, float *out) {
    std::ptrdiff_t j = 0;
#if QEM_SIMD_SSE2
    const __m128 vs = _mm_set1_ps(scale);
    for (; j + SIMD_SAMPLE_STEP <= n; j += SIMD_SAMPLE_STEP) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + j));
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); // sign-extended
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_store_ps(out + j, _mm_mul_ps(_mm_cvtepi32_ps(lo), vs));
        _mm_store_ps(out + j + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), vs));
    }
#endif
    for (; j < n; ++j) {
        out[j] = static_cast<float>(in[j]) * scale;
    }
}

// The number of leading zero values among the first n at p, one vector step
// at a time: the filter bank's scan over silence.
inline std::ptrdiff_t simd_leading_zero_samples(const short *p, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
#if QEM_SIMD_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (; i + SIMD_SAMPLE_STEP <= n; i += SIMD_SAMPLE_STEP) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const unsigned nonzero = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero))) & 0xFFFFu;
        if (nonzero != 0) {
            return i + simd_lowest_bit(nonzero) / 2; // two mask bits per value
        }
    }
#endif
    while (i < n && p[i] == 0) {
        ++i;
    }
    return i;
}

// The clamp of one value: above hi gives hi, below lo gives lo, anything else
// is truncated toward zero. lo and hi are whole numbers within the 16-bit
// range, and v is not NaN.
inline short simd_clamp_sample(float v, float lo, float hi) {
    if (v > hi) {
        return static_cast<short>(hi);
    }
    if (v < lo) {
        return static_cast<short>(lo);
    }
    return static_cast<short>(static_cast<int>(v));
}

// out[j] = simd_clamp_sample(in[j], lo, hi) for j < n. `in` is 16-byte
// aligned.
inline void simd_store_samples(const float *in, std::ptrdiff_t n, float lo, float hi, short *out) {
    std::ptrdiff_t j = 0;
#if QEM_SIMD_SSE2
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    for (; j + SIMD_SAMPLE_STEP <= n; j += SIMD_SAMPLE_STEP) {
        const __m128 y0 = _mm_max_ps(_mm_min_ps(_mm_load_ps(in + j), vhi), vlo);
        const __m128 y1 = _mm_max_ps(_mm_min_ps(_mm_load_ps(in + j + 4), vhi), vlo);
        // Truncation toward zero; the values are in range, so the saturating
        // pack only narrows them.
        const __m128i v = _mm_packs_epi32(_mm_cvttps_epi32(y0), _mm_cvttps_epi32(y1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), v);
    }
#endif
    for (; j < n; ++j) {
        out[j] = simd_clamp_sample(in[j], lo, hi);
    }
}

// out[j] = simd_clamp_sample(in[j] * gain, lo, hi) for j < n: one rounded
// product, then the clamp. `in` is 16-byte aligned.
inline void simd_store_samples_gain(const float *in, std::ptrdiff_t n, float gain, float lo, float hi, short *out) {
    std::ptrdiff_t j = 0;
#if QEM_SIMD_SSE2
    const __m128 vg = _mm_set1_ps(gain), vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    for (; j + SIMD_SAMPLE_STEP <= n; j += SIMD_SAMPLE_STEP) {
        const __m128 g0 = _mm_mul_ps(_mm_load_ps(in + j), vg);
        const __m128 g1 = _mm_mul_ps(_mm_load_ps(in + j + 4), vg);
        const __m128 y0 = _mm_max_ps(_mm_min_ps(g0, vhi), vlo);
        const __m128 y1 = _mm_max_ps(_mm_min_ps(g1, vhi), vlo);
        const __m128i v = _mm_packs_epi32(_mm_cvttps_epi32(y0), _mm_cvttps_epi32(y1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), v);
    }
#endif
    for (; j < n; ++j) {
        out[j] = simd_clamp_sample(in[j] * gain, lo, hi);
    }
}

// Byte search
//
// Masks over a block of SIMD_BYTE_STEP bytes, for the message scanner: bit i
// of a mask stands for the byte at p + i. Every byte of the block must be
// readable (the caller checks the room); nothing beyond it is read.

// Bytes per block: one 128-bit register.
constexpr int SIMD_BYTE_STEP = 16;

// The bytes of the block at p equal to c.
inline unsigned simd_bytes_equal(const char *p, char c) {
#if QEM_SIMD_SSE2
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
#else
    unsigned mask = 0;
    for (int i = 0; i < SIMD_BYTE_STEP; ++i)
        if (p[i] == c) mask |= 1u << i;
    return mask;
#endif
}

// Bytes in a set of simd_bytes_in: eight, one repeated to use fewer.
constexpr int SIMD_BYTE_SET = 8;

// The bytes of the block at p equal to any of the SIMD_BYTE_SET bytes of
// `set`. Written out byte by byte, so that a constant set becomes constant
// vectors.
inline unsigned simd_bytes_in(const char *p, const char set[SIMD_BYTE_SET]) {
#if QEM_SIMD_SSE2
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(set[0])), _mm_cmpeq_epi8(v, _mm_set1_epi8(set[1]))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(set[2])), _mm_cmpeq_epi8(v, _mm_set1_epi8(set[3])))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(set[4])), _mm_cmpeq_epi8(v, _mm_set1_epi8(set[5]))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(set[6])), _mm_cmpeq_epi8(v, _mm_set1_epi8(set[7])))));
    return static_cast<unsigned>(_mm_movemask_epi8(any));
#else
    unsigned mask = 0;
    for (int i = 0; i < SIMD_BYTE_STEP; ++i)
        for (int k = 0; k < SIMD_BYTE_SET; ++k)
            if (p[i] == set[k]) mask |= 1u << i;
    return mask;
#endif
}

// The bits of `mask` below its lowest set bit; all of them when it has none.
inline unsigned simd_bits_below_lowest(unsigned mask) { return mask == 0 ? ~0u : (mask ^ (mask - 1)) >> 1; }

#endif
