// SHA-1 and base64 for the opening handshake.
// - SHA-1 runs over the caller's bytes block by block; only the padded tail
//   (at most two blocks) is copied, into a buffer on the stack.
// - The accept value is the base64 of SHA-1(key + the protocol's GUID).
#include "websocket_sha1.h"

#include <stdint.h>
#include <string.h>

namespace {

// Turns a handshake key into the accept text in three stages that share no state beyond the
// buffers passed along. ws_accept_value joins key and GUID on the stack, ws_sha1 folds the bytes
// into five 32-bit words through sha1_block, and ws_base64 spells the digest as text. Blocks must
// be hashed in order, because each one starts from the words the last one left. Bytes are packed
// and split by shifts, so the host's byte order does not matter.
constexpr size_t kBlock = 64;
constexpr size_t kLengthBytes = 8; // the message length in bits, big-endian, ends the padding
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kGuidLength = sizeof kGuid - 1;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// n must stay within 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void sha1_block(uint32_t h[5], const unsigned char *block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        const unsigned char *p = block + 4 * t;
        w[t] = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | p[3];
    }
    for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // Computed before the words move down, as it needs the old a and e; the unsigned sum wraps
        // modulo 2^32, as SHA-1 requires.
        const uint32_t tmp = rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = tmp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void ws_sha1(const unsigned char *data, size_t n, unsigned char digest[WS_SHA1_BYTES]) {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    const size_t whole = n - n % kBlock;
    for (size_t off = 0; off < whole; off += kBlock) sha1_block(h, data + off);
    // The tail: the rest of the bytes, 0x80, zeros up to 56 mod 64, the length.
    unsigned char tail[2 * kBlock] = {};
    const size_t rest = n - whole;
    if (rest > 0) memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // A rest of 55 just fits one block (55 + 1 + 8 = 64); 56 pushes the length into a second.
    const size_t tail_length = rest + 1 + kLengthBytes <= kBlock ? kBlock : 2 * kBlock;
    const uint64_t bits = static_cast<uint64_t>(n) * 8u;
    for (size_t i = 0; i < kLengthBytes; ++i) tail[tail_length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t off = 0; off < tail_length; off += kBlock) sha1_block(h, tail + off);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<unsigned char>(h[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
}

void ws_base64(const unsigned char *in, size_t n, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        // Missing input bytes stay zero bits. A 20-byte digest ends with two bytes in its seventh
        // group, giving three characters and one '='.
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < n) v |= in[i + 2];
        out[o++] = kBase64[(v >> 18) & 63];
        out[o++] = kBase64[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? kBase64[v & 63] : '=';
    }
    out[o] = '\0';
}

int ws_accept_value(const char *key, char out[WS_ACCEPT_CHARS + 1]) {
    const size_t key_length = strlen(key);
    // Must come before the copies: joined has room for exactly the longest key plus the GUID, 127
    // + 36 = 163 bytes.
    if (key_length > WS_KEY_MAX) return -1;
    unsigned char joined[WS_KEY_MAX + kGuidLength];
    memcpy(joined, key, key_length); // NOLINT(bugprone-not-null-terminated-result): bytes to hash
    memcpy(joined + key_length, kGuid, kGuidLength);
    unsigned char digest[WS_SHA1_BYTES];
    ws_sha1(joined, key_length + kGuidLength, digest);
    ws_base64(digest, sizeof digest, out);
    return 0;
}
