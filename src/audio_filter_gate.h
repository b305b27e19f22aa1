// The gate in front of the filter bank: on one server connection (the
// gated handler), a voice block passes only when its client's bit is set in
// the "heard" set, a bit per full 16-bit client ID; every other block on that
// connection comes out as zeros. Blocks on other connections, and every
// block while the gate is off (handler 0), pass as before. Voice control
// writes the handler and the set on the server thread and the host's event
// thread; the playback thread reads them in the hook.
#ifndef QEM_AUDIO_FILTER_GATE_H
#define QEM_AUDIO_FILTER_GATE_H

#include "host/ts3_host.h"

#include <stdint.h>

// The heard set's size in 64-bit words: one bit per client ID.
constexpr int GATE_WORDS = 65536 / 64;

// Turns the gate on for connection `handler` with an empty heard set, or off
// (0). Off clears the set too, so a gate turned on later starts empty.
// [voice control, one writer at a time] no allocation, no host calls.
void audio_gate_set_handler(uint64 handler);

// The connection the gate is on, 0 when it is off. [any thread]
uint64 audio_gate_handler(void);

// Word `word` (0 to GATE_WORDS - 1) of the heard set: bit b is client
// word * 64 + b. [voice control, one writer at a time; reads on any thread]
void audio_gate_set_word(int word, uint64_t bits);
uint64_t audio_gate_word(int word);

// Whether the block of `client` on `handler` is kept out. [playback thread]
// two atomic loads, no locks.
bool audio_gate_blocks(uint64 handler, anyID client);

// The playback hook's work on one decoded block: zeros for a voice the gate
// keeps out (every one of `frames` * `channels` values, at least one channel;
// the filter's state is left as it is), otherwise audio_filter_process.
// [playback thread] no allocation, no locks, no host calls.
void audio_gate_process(uint64 handler, anyID client, short *samples, int frames, int channels);

#endif
