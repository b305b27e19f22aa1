// The filter bank: one slot per client ID (the ID modulo MAX_FILTERS) with a
// level, the coefficients for that level and the running filter state. Voice
// control sets levels on the server thread; the host's playback thread runs
// audio_filter_process on every decoded voice block.
#ifndef QEM_AUDIO_FILTER_H
#define QEM_AUDIO_FILTER_H

#include "host/ts3_host.h"

#include <stdint.h>

typedef int32_t MuffleLevel;

enum : MuffleLevel {
    MUFFLE_NONE = 0,    // block left untouched
    MUFFLE_LIGHT = 1,   // low-pass at 3000 Hz; no message chooses it
    MUFFLE_MUFFLED = 2, // low-pass at 1500 Hz
    MUFFLE_VEHICLE = 3, // low-pass at 800 Hz
    MUFFLE_RADIO = 4,   // band 300 to 3000 Hz, gain 1.3, clamp at +-20000
};

// The bank's size (a client's slot is its ID modulo MAX_FILTERS) and the
// host's playback rate, which the coefficients are made for.
constexpr int MAX_FILTERS = 512;
constexpr int SAMPLE_RATE = 48000;

// Puts every slot at MUFFLE_NONE with zero filter state (every field 0, then
// lpAlpha 1.0), and turns the gate (audio_filter_gate.h) off.
// [host main thread, in init] before the server thread exists.
void audio_filter_init(void);

// Sets the level of the client's slot (the ID modulo MAX_FILTERS), then the
// coefficients for it; the filter state runs on. Setting the level a slot
// already has changes nothing. A level outside 0 to 4 is stored as it is and
// filters as a low-pass at 24000 Hz with the 16-bit clamp.
// [server thread] The next block that starts afterwards uses the new level; a
// block that starts during the change may mix either side's level and
// coefficients.
void audio_filter_set_muffle(anyID client, MuffleLevel level);

// The level of the client's slot. [any thread]
MuffleLevel audio_filter_get_muffle(anyID client);

// Filters the block in place with the client's slot: `frames` values when
// `channels` is 1 or less, otherwise 2 * `frames` values taken as left/right
// pairs from the start of the block (values after them are not touched).
// Nothing happens at MUFFLE_NONE or when `frames` is 0 or less.
// [playback thread] no allocation, no locks, no host calls; the level and
// coefficients are read once per block.
void audio_filter_process(anyID client, short *samples, int frames, int channels);

// Puts every level back to MUFFLE_NONE, lpAlpha to 1.0 and lpState to 0;
// hpAlpha, hpPrevIn and hpPrevOut keep their values; the gate is turned off.
// Blocks that start afterwards come back unchanged. The plug-in's shutdown ends with it.
// [not alongside audio_filter_set_muffle: the server thread itself, or the
// host main thread after the server thread has ended; the playback thread
// may go on calling audio_filter_process]
void audio_filter_reset_all(void);

#endif
