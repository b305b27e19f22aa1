// What the filter bank (audio_filter.cpp) and its block kernels
// (audio_filter_fast.cpp) share: the coefficients of a block, the state of
// one channel while a block runs, the output limits, and the two ways of
// running a block, which give the same samples and state bit for bit.
#ifndef QEM_AUDIO_FILTER_INTERNAL_H
#define QEM_AUDIO_FILTER_INTERNAL_H

#include <cstddef>

// The coefficients of a block, read from the slot once at its start.
struct FilterCoefficients {
    float lpAlpha; // share of the new input in each low-pass output
    float lpKeep;  // 1 - lpAlpha: share of the last low-pass output kept
    float hpKeep;  // 1 - hpAlpha: the radio's high-pass scale
};

// The state of one channel, in locals while a block runs: the slot's
// lpState, hpPrevIn and hpPrevOut of that channel.
struct FilterChannel {
    float lpState;   // last low-pass output
    float hpPrevIn;  // last high-pass input (the low-pass output before it)
    float hpPrevOut; // last high-pass output, before the gain
};

// The output limits: the 16-bit range for the low-pass levels, and the
// radio's gain and narrower clamp.
constexpr float kSampleMin = -32768.0f;
constexpr float kSampleMax = 32767.0f;
constexpr float kRadioGain = 1.3f;
constexpr float kRadioLimit = 20000.0f; // the radio clamps at +-20000

// Runs n values through the filter, one at a time in block order (the plain
// form, audio_filter.cpp). `width` is 1 (mono, every value on ch[0]) or 2
// (left/right pairs on ch[0] and ch[1]; n even); `radio` adds the high-pass,
// the gain and the radio's clamp. The state in ch runs on.
// [playback thread, through audio_filter_process; tests on any thread]
void filter_samples(const FilterCoefficients &k, bool radio, FilterChannel *ch, short *samples, std::ptrdiff_t n,
                    int width);

// The same, block by block (audio_filter_fast.cpp): the same samples and the
// same state, bit for bit, in whatever floating-point mode the calling
// thread has set. [playback thread, as filter_samples] no allocation, no
// locks, no calls out of the unit.
void filter_block_fast(const FilterCoefficients &k, bool radio, FilterChannel *ch, short *samples, std::ptrdiff_t n,
                       int width);

#endif
