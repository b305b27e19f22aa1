// The fast form of the player-element scan (voice_scan.h): a block of
// bytes at a time, the quotes that a key's first letter follows and the
// first '}' found by the byte-search helpers of the platform layer; each
// such quote is then looked at as the plain scan looks at it (in
// voice_scan.cpp). The places found are the plain scan's: the quotes are visited
// in the same order, and none after the element's '}'.

#include "voice_scan.h"

#include "platform/simd.h"

const char *voice_player_scan_fast(const char *from, const char *end, const char *value[PLAYER_KEYS]) {
    for (int k = 0; k < PLAYER_KEYS; ++k) value[k] = nullptr;
    // The keys' first letters (voice_player_key), the first one twice.
    static const char kLetters[SIMD_BYTE_SET] = {'t', 'x', 'y', 'z', 'd', 'm', 'i', 't'};
    const char *p = from;
    // A block is searched where the byte after it (the letter after a quote
    // in its last place) is still within the text, the NUL at the latest.
    for (; end - p >= SIMD_BYTE_STEP + 1; p += SIMD_BYTE_STEP) {
        const unsigned closes = simd_bytes_equal(p, '}');
        unsigned quotes = simd_bytes_equal(p, '"') & simd_bytes_in(p + 1, kLetters);
        quotes &= simd_bits_below_lowest(closes); // the quotes before the first '}'
        while (quotes != 0) {
            voice_player_quote(p + simd_lowest_bit(quotes), end, value);
            quotes &= quotes - 1;
        }
        if (closes != 0) return p + simd_lowest_bit(closes);
    }
    return voice_player_scan_rest(p, end, value); // the last bytes, one at a time
}
