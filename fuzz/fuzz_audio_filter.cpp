// audio_filter_process with random levels, client IDs, channel counts and
// sample counts, on blocks allocated to their exact size between guard
// values, so that any write outside the block is seen (and any access past
// it is caught by AddressSanitizer). Also checked: level 0, or a sample
// count of 0 or below, leaves the block untouched; with more than two
// channels the values after the first 2 * frames stay as they were; the
// radio's output stays within its clamp of +-20000.
#include "audio_filter.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

const short kGuard = 0x5A5A;
const size_t kGuardValues = 16;

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "==AUDIO FILTER FUZZ== %s\n", what);
    fflush(stderr);
    abort();
}

// The input, read front to back; past its end every value is 0.
struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() {
        uint16_t lo = u8();
        return (uint16_t)(lo | (u8() << 8));
    }
};

// Input format, a sequence of operations (at most 64):
//   0, 1 reset_all | 2, 3 set: client u16, level index u8 |
//   4..7 block: client u16, channels u8 (-3..8), frames u16 (-4..4096; bit 15
//   set: INT_MIN or -1), pattern u8, then for pattern 0 one u16 per value.
MuffleLevel level_at(uint8_t i) {
    static const MuffleLevel kLevels[] = {MUFFLE_NONE, MUFFLE_LIGHT, MUFFLE_MUFFLED, MUFFLE_VEHICLE,
                                          MUFFLE_RADIO, 5, -1, 1000, INT_MIN, INT_MAX};
    return kLevels[i % (sizeof kLevels / sizeof kLevels[0])];
}

void run_block(Input &in) {
    anyID client = in.u16();
    int channels = (int)(in.u8() % 12) - 3;
    uint16_t f = in.u16();
    int frames = (int)(f % 4101) - 4;
    if (f & 0x8000) frames = (f & 1) ? INT_MIN : -1;
    int pattern = in.u8() % 4;
    // The block as the host hands it: frames * channels values (at least one
    // channel), none at all for a sample count of 0 or below.
    size_t values = frames > 0 ? (size_t)frames * (size_t)(channels > 1 ? channels : 1) : 0;
    std::vector<short> buf(values + 2 * kGuardValues, kGuard);
    short *block = buf.data() + kGuardValues;
    for (size_t i = 0; i < values; ++i) {
        switch (pattern) {
        case 0: block[i] = (short)in.u16(); break;
        case 1: block[i] = (i & 1) ? 32767 : -32768; break;
        case 2: block[i] = 10000; break;
        default: block[i] = (short)((i * 7919u) & 0xFFFF); break;
        }
    }
    std::vector<short> before(block, block + values);

    MuffleLevel level = audio_filter_get_muffle(client);
    audio_filter_process(client, block, frames, channels);

    for (size_t i = 0; i < kGuardValues; ++i)
        if (buf[i] != kGuard || buf[kGuardValues + values + i] != kGuard)
            finding("audio_filter_process wrote outside the block");
    size_t touched = values;
    if (level == MUFFLE_NONE || frames <= 0) touched = 0;
    else if (channels > 2) touched = 2 * (size_t)frames;
    for (size_t i = touched; i < values; ++i)
        if (block[i] != before[i]) finding("audio_filter_process changed values it must leave alone");
    if (level == MUFFLE_RADIO)
        for (size_t i = 0; i < touched; ++i)
            if (block[i] > 20000 || block[i] < -20000) finding("radio output beyond its clamp of +-20000");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    audio_filter_init();
    for (int op = 0; op < 64 && !in.empty(); ++op) {
        switch (in.u8() % 8) {
        case 0:
        case 1: audio_filter_reset_all(); break;
        case 2:
        case 3: {
            anyID client = in.u16();
            audio_filter_set_muffle(client, level_at(in.u8()));
            break;
        }
        default: run_block(in); break;
        }
    }
    return 0;
}
