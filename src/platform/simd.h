// Vector helpers of the platform layer: the only place that picks an
// instruction set. Each helper has one contract and two bodies, SSE2 (every
// x86-64 target) and plain scalar code (any other target); both give the same
// results bit for bit, so the units that call them carry no #if of their own.
#ifndef QEM_PLATFORM_SIMD_H
#define QEM_PLATFORM_SIMD_H

#include <cstddef>

#if defined(__SSE2__) || defined(_M_X64)
#define QEM_SIMD_SSE2 1
#include <emmintrin.h>
#else
#define QEM_SIMD_SSE2 0
#endif

// ---------------------------------------------------------------------------
// Byte search
//
// Masks over a block of SIMD_BYTE_STEP bytes, for the message scanner: bit i
// of a mask stands for the byte at p + i. Every byte of the block must be
// readable (the caller checks the room); nothing beyond it is read.

#if defined(_MSC_VER)
#include <intrin.h>
#endif

// Bytes per block: one 128-bit register.
#define SIMD_BYTE_STEP 16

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
#define SIMD_BYTE_SET 8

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

// The bits of `mask` below its lowest set bit; all of them when it has none.
inline unsigned simd_bits_below_lowest(unsigned mask) { return mask == 0 ? ~0u : (mask ^ (mask - 1)) >> 1; }

#endif
