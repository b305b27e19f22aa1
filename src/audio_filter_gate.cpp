// The gate in front of the filter bank (audio_filter_gate.h). Invariants:
// - Shared words only: the handler is one atomic 64-bit word and the heard
//   set 1024 atomic 64-bit words. The hook loads the handler, and only on
//   the gated connection the one word of its client: a voice that is heard
//   costs a load, a compare and a bit test before the filter bank runs as it
//   always has.
// - Turning the gate on stores the empty set first and then the handler
//   (release); off stores handler 0 first and then empties the set. A block
//   that loads the handler with acquire never sees a set left from an
//   earlier gate.
// - A block kept out is written as zeros and does not run the filter, so a
//   voice kept out never moves the state of a slot that a heard client with
//   the same slot (ID modulo the bank's size) uses.

#include "audio_filter_gate.h"

#include "audio_filter.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint64_t> gatedHandler;
std::atomic<uint64_t> heard[GATE_WORDS];

static_assert(std::atomic<uint64_t>::is_always_lock_free, "lock-free 64-bit words for the playback thread");

void clear_heard() {
    for (std::atomic<uint64_t> &w : heard) w.store(0, std::memory_order_relaxed);
}

} // namespace

void audio_gate_set_handler(uint64 handler) {
    if (handler == 0) {
        gatedHandler.store(0, std::memory_order_release);
        clear_heard();
        return;
    }
    clear_heard();
    gatedHandler.store(handler, std::memory_order_release);
}

uint64 audio_gate_handler(void) { return gatedHandler.load(std::memory_order_acquire); }

void audio_gate_set_word(int word, uint64_t bits) {
    std::atomic<uint64_t> &w = heard[word & (GATE_WORDS - 1)];
    if (w.load(std::memory_order_relaxed) != bits) w.store(bits, std::memory_order_relaxed);
}

uint64_t audio_gate_word(int word) { return heard[word & (GATE_WORDS - 1)].load(std::memory_order_relaxed); }

bool audio_gate_blocks(uint64 handler, anyID client) {
    const uint64_t gated = gatedHandler.load(std::memory_order_acquire);
    if (gated == 0 || gated != handler) return false;
    const uint64_t word = heard[client >> 6].load(std::memory_order_relaxed);
    return ((word >> (client & 63u)) & 1u) == 0;
}

void audio_gate_process(uint64 handler, anyID client, short *samples, int frames, int channels) {
    if (audio_gate_blocks(handler, client)) {
        if (samples != nullptr && frames > 0) {
            const size_t values = static_cast<size_t>(frames) * static_cast<size_t>(channels > 1 ? channels : 1);
            memset(samples, 0, values * sizeof(short));
        }
        return;
    }
    audio_filter_process(client, samples, frames, channels);
}
