// The gate of a page that asked for it (voice_gate.h). Invariants:
// - What the playback hook reads (the gated handler and the heard set) is in
//   the filter bank's gate (audio_filter_gate.cpp); this file decides it.
//   Heard is always placed | let, word by word: a word is stored whole, so a
//   voice that stays let through is never zeroed for a block in between.
// - gateLock guards the session's handler as the gate knows it, the
//   generation (changed by every session start or end, every hello and the
//   end of a gated connection), the placed and let sets and the let list. It
//   is held for memory work only and never with sessionLock.
// - A position update marks what it places in `seen` (the server thread's
//   own, atomic words so that a server thread that outlived a stop cannot
//   race the next one) and publishes it at its end only if the generation it
//   took before its session snapshot is still current: an update on an
//   ended session, or from before a hello, never lets anybody through.
// - The let set is a bitmap with the list of its IDs, so replacing it costs
//   O(1) per ID of the old and the new set, whatever the bitmap's size.

#include "voice_gate.h"

#include "audio_filter_gate.h"
#include "platform/platform.h"
#include "voice_scan.h"

#include <atomic>

namespace {

constexpr int kClientIds = 65536;

plat_mutex gateLock;
// Under gateLock.
uint64 sessionHandler;
uint64_t generation = 1;
uint64_t placed[GATE_WORDS];
uint64_t let[GATE_WORDS];
uint64_t letNew[GATE_WORDS]; // scratch of voice_gate_let_through, empty between messages
anyID letLists[2][kClientIds];
int letCurrent; // letLists[letCurrent] holds the let set's IDs
int letCount;

std::atomic<bool> connGate;
std::atomic<bool> updateOpen;
std::atomic<uint64_t> seen[GATE_WORDS];

inline int word_of(anyID client) { return client >> 6; }
inline uint64_t bit_of(anyID client) { return uint64_t{1} << (client & 63u); }

// Under gateLock.
void publish(int word) { audio_gate_set_word(word, placed[word] | let[word]); }

// Under gateLock: no placement and nobody in the let set.
void forget_sets() {
    for (int w = 0; w < GATE_WORDS; ++w) {
        placed[w] = 0;
        let[w] = 0;
    }
    letCount = 0;
    ++generation;
}

} // namespace

void voice_gate_hello(bool gate) {
    plat_scoped_lock lock(&gateLock);
    connGate.store(gate, std::memory_order_relaxed);
    forget_sets();
    audio_gate_set_handler(gate ? sessionHandler : 0);
}

bool voice_gate_connected(void) { return connGate.load(std::memory_order_relaxed); }

void voice_gate_session(uint64 handler) {
    plat_scoped_lock lock(&gateLock);
    sessionHandler = handler;
    forget_sets();
    audio_gate_set_handler(connGate.load(std::memory_order_relaxed) ? handler : 0);
}

void voice_gate_connection_ended(void) {
    plat_scoped_lock lock(&gateLock);
    if (!connGate.exchange(false, std::memory_order_relaxed)) return;
    // The gate stays on: what the page kept out stays out, and what it let
    // through goes quiet with it.
    forget_sets();
    for (int w = 0; w < GATE_WORDS; ++w) publish(w);
}

uint64_t voice_gate_update_begin(void) {
    plat_scoped_lock lock(&gateLock);
    if (!connGate.load(std::memory_order_relaxed)) return 0;
    updateOpen.store(true, std::memory_order_relaxed);
    return generation;
}

void voice_gate_place(anyID client, bool inReach) {
    if (!updateOpen.load(std::memory_order_relaxed)) return;
    std::atomic<uint64_t> &word = seen[word_of(client)];
    const uint64_t was = word.load(std::memory_order_relaxed);
    const uint64_t now = inReach ? was | bit_of(client) : was & ~bit_of(client);
    if (now != was) word.store(now, std::memory_order_relaxed);
}

void voice_gate_update_end(uint64_t token, bool placedListener) {
    if (token == 0) return;
    plat_scoped_lock lock(&gateLock);
    updateOpen.store(false, std::memory_order_relaxed);
    const bool current = placedListener && token == generation;
    for (int w = 0; w < GATE_WORDS; ++w) {
        const uint64_t s = seen[w].load(std::memory_order_relaxed);
        if (s != 0) seen[w].store(0, std::memory_order_relaxed);
        if (current && placed[w] != s) {
            placed[w] = s;
            publish(w);
        }
    }
}

void voice_gate_let_through(const char *text) {
    plat_scoped_lock lock(&gateLock);
    if (!connGate.load(std::memory_order_relaxed)) return;
    const char *list = voice_list_start(text, "\"clients\"");
    if (list == nullptr) return;
    const anyID *old = letLists[letCurrent];
    anyID *next = letLists[letCurrent ^ 1];
    int count = 0;
    anyID id;
    while (voice_list_next(&list, &id)) {
        if (id == 0 || (letNew[word_of(id)] & bit_of(id)) != 0) continue;
        letNew[word_of(id)] |= bit_of(id);
        next[count++] = id;
    }
    // The new IDs are let through before the old ones leave, so an ID in
    // both sets is never kept out in between.
    for (int i = 0; i < count; ++i) {
        const anyID c = next[i];
        let[word_of(c)] |= bit_of(c);
        publish(word_of(c));
    }
    for (int i = 0; i < letCount; ++i) {
        const anyID c = old[i];
        if ((letNew[word_of(c)] & bit_of(c)) != 0) continue;
        let[word_of(c)] &= ~bit_of(c);
        publish(word_of(c));
    }
    for (int i = 0; i < count; ++i) letNew[word_of(next[i])] = 0;
    letCurrent ^= 1;
    letCount = count;
}
