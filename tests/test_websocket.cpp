// The WebSocket server on its own: SHA-1 and base64, the opening handshake
// and the frame reader and writer, over real loopback sockets.
#include "websocket.h"
#include "websocket_frame.h"
#include "websocket_sha1.h"

#include "hostkit/ws_client.h"
#include "support/listen_table.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every test that starts the server shares this port, so each must stop the server before the next
// one starts. A start while one is running returns -1 and would fail the next test at its first
// assertion.
const int kTestPort = 27814;

// Writes two lower-case digits a byte, high half first, so 0x8A becomes "8a". Digests and wire
// bytes are compared in this form because a mismatch in raw bytes would be unreadable in the test
// output.
std::string hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The lengths sit on the edges of SHA-1's padding, which adds one marker byte and an 8-byte length
// to fill 64-byte blocks. 55 + 1 + 8 is exactly 64, so 55 bytes still fit one block and 56 need a
// second. In the same way 119 + 9 is 128, two full blocks, and 120 spills into a third.
TEST(Sha1, KnownAnswers) {
    struct Row {
        std::string message;
        const char *digest;
    };
    const std::string abc56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string abc112 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                               "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    const Row rows[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  // one block, full
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},  // two blocks
        {abc56, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"}, // two blocks, full
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"}, // three blocks
        {abc112, "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(128, 'a'), "ad5b3fdbcb526778c2839d2f151ea753995e26a0"},  // two whole blocks, padding alone
        {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"}, // many blocks, no bound
    };
    for (const Row &r : rows) {
        unsigned char d[20];
        ws_sha1((const unsigned char *)r.message.data(), r.message.size(), d);
        EXPECT_EQ(hex(d, 20), r.digest) << "message of " << r.message.size() << " bytes";
    }
}

// The rows run through the three remainders of a length divided by 3: one byte left over gives two
// padding signs, two give one, and none gives no padding. EXPECT_STREQ also requires the encoder
// to end its output with a NUL.
TEST(Base64, Rfc4648Vectors) {
    const char *rows[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                             {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                             {"foobar", "Zm9vYmFy"}};
    for (auto &r : rows) {
        // The longest row encodes 6 bytes to 8 characters, and with the NUL that takes 9 of these
        // 16.
        char out[16];
        ws_base64((const unsigned char *)r[0], strlen(r[0]), out);
        EXPECT_STREQ(out, r[1]) << r[0];
    }
}

// The accept value is the base64 of the SHA-1 of the key followed by the protocol's fixed GUID.
// The key is hashed exactly as given, so trimming blanks in ws_accept_value would change the
// answers that these rows and the handshake table expect.
TEST(AcceptValue, KeysAsSent) {
    const char *rows[][2] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},   // the RFC's example
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},                           // the GUID alone
        {" dGhlIHNhbXBsZSBub25jZQ==", "s3mCG3XUBfFRrUGpYOBQiHm5i8g="},  // a blank is part of it
        {"dGhlIHNhbXBsZSBub25jZQ==  ", "mogpCUDsFBfEiTi8XY/wyJyveQ0="}, // so are trailing ones
    };
    for (auto &r : rows) {
        // A 20-byte digest encodes to 28 characters, and the NUL makes 29.
        char out[29];
        ASSERT_EQ(ws_accept_value(r[0], out), 0);
        EXPECT_STREQ(out, r[1]) << "'" << r[0] << "'";
    }
    char out[29];
    // 127 bytes is the longest key accepted. One more byte returns -1, which the handshake table
    // shows on the socket as a close without an answer.
    EXPECT_EQ(ws_accept_value(std::string(127, 'k').c_str(), out), 0);
    EXPECT_STREQ(out, "Tgft4ztdnI3TerMIoij7JdbQj9w=");
    EXPECT_EQ(ws_accept_value(std::string(128, 'k').c_str(), out), -1);
}

// Takes ints so that values above 0x7F can be written plainly in a braced list, where a char would
// be a narrowing error. Zero bytes are kept, because each value is appended on its own and not
// read as a C string.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += (char)v;
    return s;
}

/* ---- frames on plain buffers ---- */

TEST(DecodeHeader, EveryFormAndEveryPrefix) {
    struct Row {
        const char *name;
        // The length of this string is also the expected header_length, so a row must hold the
        // whole header and no payload byte.
        std::string header; // whole, masking key included
        ws_header_status status;
        int fin, opcode, masked, length;
    } rows[] = {
        {"final text, 7-bit length", bytes({0x81, 5}), WS_HEADER_OK, 1, WS_OP_TEXT, 0, 5},
        {"text without FIN", bytes({0x01, 0}), WS_HEADER_OK, 0, WS_OP_TEXT, 0, 0},
        {"continuation", bytes({0x80, 3}), WS_HEADER_OK, 1, WS_OP_CONTINUATION, 0, 3},
        {"reserved bits are not looked at", bytes({0xF2, 1}), WS_HEADER_OK, 1, WS_OP_BINARY, 0, 1},
        {"masked, largest 7-bit length", bytes({0x89, 0x80 | 125, 1, 2, 3, 4}), WS_HEADER_OK, 1, WS_OP_PING, 1, 125},
        {"16-bit form with a small length", bytes({0x81, 126, 0, 5}), WS_HEADER_OK, 1, WS_OP_TEXT, 0, 5},
        {"16-bit form, 65535, masked", bytes({0x81, 0xFE, 0xFF, 0xFF, 9, 8, 7, 6}), WS_HEADER_OK, 1, WS_OP_TEXT, 1, 65535},
        {"64-bit form, 65535", bytes({0x88, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), WS_HEADER_OK, 1, WS_OP_CLOSE, 0, 65535},
        {"64-bit form, 65536", bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}), WS_HEADER_ERROR, 0, 0, 0, 0},
        {"64-bit form, 2^63, masked", bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), WS_HEADER_ERROR, 0, 0, 0, 0},
        {"64-bit form, 2^64 - 1", bytes({0x81, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), WS_HEADER_ERROR, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const unsigned char *p = (const unsigned char *)r.header.data();
        const int size = (int)r.header.size();
        // Every prefix asks for exactly what is missing; the error shows
        // only once the header is whole.
        for (int k = 0; k < size; ++k) {
            ws_header_result part = ws_decode_header(p, (size_t)k);
            EXPECT_EQ(part.status, WS_HEADER_NEED_MORE) << k << " bytes";
            // The size of a header is known only from its second byte, which holds the mask bit
            // and the length form. Until then the decoder can ask just for the rest of those two
            // bytes. For the masked 16-bit row, 8 bytes in all, 0 bytes given means need 2, 1
            // given means need 1, and 2 given means need 6.
            EXPECT_EQ(part.need, k < 2 ? 2 - k : size - k) << k << " bytes";
        }
        // Decoding again with payload behind the header shows that the extra bytes change neither
        // the status nor the fields.
        std::string longer = r.header + "payload bytes";
        for (const std::string &given : {r.header, longer}) {
            ws_header_result h = ws_decode_header((const unsigned char *)given.data(), given.size());
            ASSERT_EQ(h.status, r.status);
            // Rows that end in an error carry zeros as placeholders for the header fields. Those
            // are not compared, since the loop moves on after checking the reason.
            if (r.status == WS_HEADER_ERROR) {
                EXPECT_STREQ(h.reason, "payload longer than 65535 bytes");
                continue;
            }
            EXPECT_EQ(h.header.header_length, size);
            EXPECT_EQ(h.header.fin, r.fin);
            EXPECT_EQ(h.header.opcode, r.opcode);
            EXPECT_EQ(h.header.masked, r.masked);
            EXPECT_EQ(h.header.payload_length, r.length);
            // The masking key is the last part of a masked header, so it is cut from the end. In
            // the 8-byte row that is offset 4 onward, the bytes 9, 8, 7, 6.
            const std::string key = r.masked ? r.header.substr(static_cast<size_t>(size - 4)) : std::string(4, '\0');
            EXPECT_EQ(std::string((const char *)h.header.mask, 4), key);
        }
    }
}

// What the server does with a byte stream after the handshake, read the way
// its loop reads it: the bytes arrive in the given pieces, frames are read
// from the front as soon as they are whole, and the connection ends on a
// close or an error.
struct Outcome {
    std::vector<std::string> events; // "message X", "pong X", "close X", in order
    std::string end;                 // "open", "close" or the error's reason
    int need = 0;                    // open: bytes the next frame still lacks
    // EXPECT_EQ in expect_every_split needs this comparison, and it covers need as well: two runs
    // with the same events still differ if they end waiting for a different number of bytes.
    bool operator==(const Outcome &o) const { return events == o.events && end == o.end && need == o.need; }
};

// GoogleTest prints a failed Outcome through this operator. Events are cut to 40 characters
// because a message at the limit would otherwise put 65535 bytes into the log for each failed
// split.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "{";
    for (const std::string &e : o.events) os << "[" << (e.size() > 40 ? e.substr(0, 40) + "..." : e) << "] ";
    return os << "end " << o.end << ", need " << o.need << "}";
}

// Each entry of cuts is the offset up to which the wire has arrived, and one more round delivers
// the remainder. With cuts {3} and a 10-byte wire the pieces are bytes 0 to 2 and 3 to 9. The
// offsets must rise and stay within the wire, because to - have is unsigned and would wrap round.
Outcome feed(const std::string &wire, const std::vector<size_t> &cuts) {
    // Room for the largest message and one byte more. Being static, the array keeps the bytes of
    // earlier calls, so each call depends on the fresh, idle ws_assembly below to start without an
    // old message.
    static unsigned char text[WS_MAX_PAYLOAD + 1];
    std::vector<unsigned char> buf(wire.size() + 1);
    ws_assembly as = {text, 0, WS_ASSEMBLY_IDLE};
    Outcome out;
    size_t have = 0, start = 0;
    for (size_t c = 0; c <= cuts.size(); ++c) {
        const size_t to = c < cuts.size() ? cuts[c] : wire.size();
        memcpy(buf.data() + have, wire.data() + have, to - have);
        have = to;
        // One piece may complete several frames, so frames are read until the reader asks for
        // more, and only then does the next piece arrive. The need kept at the end is therefore
        // the one from the last piece. After a stream of whole frames it is 2, the smallest
        // header.
        for (;;) {
            ws_step st = ws_read_frame(buf.data() + start, (int)(have - start), &as);
            if (st.status == WS_STEP_NEED_MORE) {
                out.need = st.need;
                break;
            }
            // An error ends the run at once and leaves the rest of the wire unread, which is how
            // the rows with a 65536-byte length can have bytes behind the header that must not
            // show up as events.
            if (st.status == WS_STEP_ERROR) {
                out.end = st.reason;
                out.need = 0;
                return out;
            }
            // Only the start offset moves on. The buffer is not shifted, so action data that
            // points into it still holds when it is copied on the next line.
            start += (size_t)st.used;
            // The copy goes by length and not up to a NUL, so a message containing a NUL byte
            // arrives whole. A null data pointer is replaced by an empty literal, because a
            // std::string must not be built from a null pointer.
            const std::string data(st.action.data ? (const char *)st.action.data : "", (size_t)st.action.length);
            switch (st.action.kind) {
            case WS_ACT_MESSAGE:
                out.events.push_back("message " + data);
                break;
            case WS_ACT_PONG:
                out.events.push_back("pong " + data);
                break;
            // Nothing behind a close frame is read. The row that puts a complete Hello after the
            // close would otherwise show a second event.
            case WS_ACT_CLOSE:
                out.events.push_back("close " + data);
                out.end = "close";
                out.need = 0;
                return out;
            // The frame was consumed but calls for nothing, as with a dropped frame, an empty text
            // or a fragment of an unfinished message. It leaves no event, but it must not report a
            // length either.
            case WS_ACT_NONE:
                EXPECT_EQ(st.action.length, 0);
                break;
            }
        }
    }
    out.end = "open";
    return out;
}

// Feeds the stream whole, byte by byte and split in two at every offset
// (for long streams: at every offset near either end and at a stride in
// between); every way must give `want`.
void expect_every_split(const std::string &wire, const Outcome &want) {
    EXPECT_EQ(feed(wire, {}), want) << "whole";
    std::vector<size_t> each;
    // Cuts at 1 to n - 1 make pieces of one byte each, the last byte coming with the final round
    // of feed.
    for (size_t i = 1; i < wire.size(); ++i) each.push_back(i);
    EXPECT_EQ(feed(wire, each), want) << "byte by byte";
    const size_t n = wire.size();
    for (size_t k = 1; k < n; ++k) {
        // Streams over 600 bytes are sampled to keep the run short. A masked frame of 65535 bytes
        // is 65543 on the wire: offsets 1 to 40, the last 40, and the 15 multiples of 4099 below
        // the end give 95 splits. The dense ends matter most, since headers and the last payload
        // bytes lie there.
        if (n > 600 && k > 40 && k + 40 < n && k % 4099 != 0) continue;
        Outcome got = feed(wire, {k});
        EXPECT_EQ(got, want) << "split at " << k;
        // One failing split is enough. Without this return a single defect could print a failure
        // for each of the offsets that follow.
        if (!(got == want)) return;
    }
}

// Builds the expected result. The default need of 2 fits a stream that stops on a frame boundary,
// where the reader waits for the next two-byte header. For any end other than "open" the need is
// forced to 0, as feed does, so those rows leave it out.
Outcome outcome(std::vector<std::string> events, std::string end = "open", int need = 2) {
    Outcome o;
    o.events = std::move(events);
    o.end = std::move(end);
    o.need = o.end == "open" ? need : 0;
    return o;
}

const char *const kTooLong = "payload longer than 65535 bytes";

TEST(FramesOnBuffers, OneFrameMessages) {
    const std::string a65535(65535, 'a');
    // The second byte, 0x85, is the mask bit plus length 5, and the next four bytes are the key.
    // Each payload byte is XORed with key byte i % 4: 0x7f ^ 0x37 is 0x48, 'H', and the fifth byte
    // wraps round to the first key byte, 0x58 ^ 0x37 = 0x6f, 'o'.
    const std::string masked_hello = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    struct Row {
        const char *name;
        std::string wire;
        // For open streams, need counts what the current stage lacks, first the header and then
        // the payload. With half a masking key the header has 4 of its 6 bytes, so need is 2,
        // although the length of 5 is already known. With 0x1000 = 4096 bytes announced and 2
        // received, it is 4094.
        Outcome want;
    } rows[] = {
        {"masked Hello", masked_hello, outcome({"message Hello"})},
        {"unmasked abc", ws_frame(WS_OP_TEXT, "abc", false), outcome({"message abc"})},
        {"empty text calls nothing", ws_frame(WS_OP_TEXT, "", true) + ws_frame(WS_OP_TEXT, "x", true),
         outcome({"message x"})},
        {"16-bit form with a small length", bytes({0x81, 126, 0, 5}) + "hello", outcome({"message hello"})},
        {"16-bit form, 65535 bytes", ws_frame(WS_OP_TEXT, a65535, true), outcome({"message " + a65535})},
        {"64-bit form, 65535 bytes", bytes({0x81, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) + a65535, outcome({"message " + a65535})},
        {"64-bit form, 65536 bytes ends it unread", bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}) + "xyz", outcome({}, kTooLong)},
        {"64-bit length of 2^63 ends it", bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), outcome({}, kTooLong)},
        {"NUL inside a message", ws_frame(WS_OP_TEXT, std::string("a\0b", 3), true), outcome({std::string("message a\0b", 11)})},
        {"ping with payload", ws_frame(WS_OP_PING, "abc", true), outcome({"pong abc"})},
        {"empty ping", ws_frame(WS_OP_PING, "", true), outcome({"pong "})},
        {"ping of 125 bytes", ws_frame(WS_OP_PING, std::string(125, 'p'), true), outcome({"pong " + std::string(125, 'p')})},
        {"ping of 200 bytes gets the empty pong", ws_frame(WS_OP_PING, std::string(200, 'p'), true), outcome({"pong "})},
        {"ping without FIN is answered", ws_frame(WS_OP_PING, "p", true, 0), outcome({"pong p"})},
        {"close with status and reason", ws_frame(WS_OP_CLOSE, bytes({0x03, 0xE9}) + "going", true) + masked_hello,
         outcome({"close " + bytes({0x03, 0xE9})}, "close")},
        {"close with one byte", ws_frame(WS_OP_CLOSE, "x", true), outcome({"close "}, "close")},
        {"close without status", ws_frame(WS_OP_CLOSE, "", true), outcome({"close "}, "close")},
        {"binary, pong, continuation and reserved opcodes are dropped",
         ws_frame(WS_OP_BINARY, "bin", true) + ws_frame(WS_OP_PONG, "pong", true) +
             ws_frame(WS_OP_CONTINUATION, "cont", true) + ws_frame(0x3, "r3", true) + ws_frame(0xB, "rb", true) +
             ws_frame(WS_OP_TEXT, "text", true),
         outcome({"message text"})},
        {"frames in order", masked_hello + ws_frame(WS_OP_PING, "1", true) + ws_frame(WS_OP_TEXT, "two", false),
         outcome({"message Hello", "pong 1", "message two"})},
        {"half a header", bytes({0x81}), outcome({}, "open", 1)},
        {"half a 16-bit length", bytes({0x81, 126, 0}), outcome({}, "open", 1)},
        {"half a masking key", bytes({0x81, 0x85, 1, 2}), outcome({}, "open", 2)},
        {"short payload", bytes({0x81, 0x05}) + "ab", outcome({}, "open", 3)},
        {"16-bit length, short payload", bytes({0x81, 126, 0x10, 0x00}) + "xy", outcome({}, "open", 4094)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The expected outcome is the same for all splits of a row, so no row may depend on where
        // a receive happens to end.
        expect_every_split(r.wire, r.want);
    }
}

// A text message in fragments: frame i of the layout is a text frame (the
// first) or a continuation, FIN on the last.
std::string fragments(const std::vector<std::string> &parts, bool masked = true) {
    std::string w;
    // FIN is set where i + 1 equals the number of parts. A single part therefore gives an ordinary
    // unfragmented text frame, and an empty list gives no bytes at all.
    for (size_t i = 0; i < parts.size(); ++i)
        w += ws_frame(i == 0 ? WS_OP_TEXT : WS_OP_CONTINUATION, parts[i], masked, i + 1 == parts.size());
    return w;
}

TEST(FramesOnBuffers, FragmentLayouts) {
    const std::string ping = ws_frame(WS_OP_PING, "p", true);
    const std::string ten[] = {"{\"type\":", "\"whisper", "Update\",", "\"add\":[", "1,", "2,", "3", "],", "\"remove\":[]", "}"};
    std::string ten_joined, ten_with_pings;
    for (int i = 0; i < 10; ++i) {
        ten_joined += ten[i];
        // Puts a ping after each fragment but the last, nine in all. The nine pongs are expected
        // ahead of the message, because a ping is answered as soon as it is read while the text
        // waits for its final fragment.
        ten_with_pings += ws_frame(i == 0 ? WS_OP_TEXT : WS_OP_CONTINUATION, ten[i], true, i == 9) + (i < 9 ? ping : "");
    }
    // 32768 + 32767 is 65535, the largest message. With one more byte the sum is 65536 although
    // each frame is well within the limit for one frame. The message is then dropped and the
    // connection goes on, while a single frame header announcing 65536 bytes ends the connection.
    const std::string half(32768, 'h'), rest(32767, 'r');
    const std::string limit = half + rest; // 65535 bytes
    // Placed behind a dropped message, this frame shows that the reader has found its way back:
    // its text must arrive alone, with nothing of the dropped message in front.
    const std::string next = ws_frame(WS_OP_TEXT, "next", true);
    struct Row {
        const char *name;
        std::string wire;
        // A text or binary frame inside an unfinished message discards what was collected. In the
        // row with "late", the continuation after the complete new message therefore has no start
        // any more and is dropped too. A stream that stops after a whole fragment has need 2,
        // since the next header is what it lacks.
        Outcome want;
    } rows[] = {
        {"2 fragments", fragments({"first ", "second"}), outcome({"message first second"})},
        {"2 fragments, unmasked", fragments({"first ", "second"}, false), outcome({"message first second"})},
        {"10 fragments", fragments(std::vector<std::string>(ten, ten + 10)), outcome({"message " + ten_joined})},
        {"10 fragments with a ping between each", ten_with_pings,
         outcome({"pong p", "pong p", "pong p", "pong p", "pong p", "pong p", "pong p", "pong p", "pong p", "message " + ten_joined})},
        {"a pong and a reserved control between", ws_frame(WS_OP_TEXT, "a", true, 0) + ws_frame(WS_OP_PONG, "x", true) +
                                                       ws_frame(0xB, "r", true) + ws_frame(WS_OP_CONTINUATION, "b", true),
         outcome({"message ab"})},
        {"empty fragments around the text", fragments({"", "", "abc", ""}), outcome({"message abc"})},
        {"only empty fragments call nothing", fragments({"", ""}) + next, outcome({"message next"})},
        {"the limit in 2 fragments", fragments({half, rest}) + next, outcome({"message " + limit, "message next"})},
        {"the limit in 3 fragments, the last empty", fragments({half, rest, ""}), outcome({"message " + limit})},
        {"one byte more is dropped whole", fragments({half, rest + "x"}) + next, outcome({"message next"})},
        {"one byte more, then fragments still to come are dropped",
         fragments({half, rest, "x", "more", "end"}) + next, outcome({"message next"})},
        {"one byte more, a ping among the dropped fragments",
         ws_frame(WS_OP_TEXT, limit, true, 0) + ws_frame(WS_OP_CONTINUATION, "x", true, 0) + ping +
             ws_frame(WS_OP_CONTINUATION, "y", true) + next,
         outcome({"pong p", "message next"})},
        {"a fragment longer than a frame may be ends it", ws_frame(WS_OP_TEXT, "a", true, 0) +
                                                              bytes({0x80, 127, 0, 0, 0, 0, 0, 1, 0, 0}),
         outcome({}, kTooLong)},
        {"a continuation without a start is dropped", ws_frame(WS_OP_CONTINUATION, "orphan", true) + next,
         outcome({"message next"})},
        {"a continuation without FIN and no start", ws_frame(WS_OP_CONTINUATION, "a", true, 0) +
                                                        ws_frame(WS_OP_CONTINUATION, "b", true) + next,
         outcome({"message next"})},
        {"a new text frame inside drops the unfinished message",
         ws_frame(WS_OP_TEXT, "unfinished", true, 0) + next + ws_frame(WS_OP_CONTINUATION, "late", true),
         outcome({"message next"})},
        {"a new fragmented text inside starts over",
         ws_frame(WS_OP_TEXT, "unfinished", true, 0) + fragments({"new ", "one"}), outcome({"message new one"})},
        {"a binary frame inside drops the unfinished message",
         ws_frame(WS_OP_TEXT, "unfinished", true, 0) + ws_frame(WS_OP_BINARY, "bin", true, 0) +
             ws_frame(WS_OP_CONTINUATION, "bin end", true) + next,
         outcome({"message next"})},
        {"a fragmented binary message is dropped whole",
         ws_frame(WS_OP_BINARY, "bin", true, 0) + ws_frame(WS_OP_CONTINUATION, "bin end", true) + next,
         outcome({"message next"})},
        {"a close in the middle ends it, the message undelivered",
         ws_frame(WS_OP_TEXT, "{\"type\":\"audioFilter\"", true, 0) + ws_frame(WS_OP_CLOSE, "", true),
         outcome({"close "}, "close")},
        {"the stream ends in the middle", ws_frame(WS_OP_TEXT, "part", true, 0), outcome({}, "open", 2)},
        {"messages in one frame go on between fragmented ones",
         next + fragments({"a", "b"}) + next + fragments({"c", "d", "e"}),
         outcome({"message next", "message ab", "message next", "message cde"})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_every_split(r.wire, r.want);
    }
}

// Messages the server delivered, as the callback saw them.
qem_test::Mutex g_mu;
// Filled from the server's callback and read by the test thread, so each access takes g_mu. The
// same holds for the flag below and for the lists of connections and ends.
std::vector<std::string> g_messages;
// Turns false at the first message without a NUL behind its last byte and stays so until SetUp, so
// one check at the end of a test covers all its messages.
bool g_all_terminated = true;
// These two are atomics and not guarded by g_mu, so a test can watch a running callback without
// taking the lock.
std::atomic<int> g_callback_sleep_ms{0};
std::atomic<int> g_in_callback{0};

// The connection of every message, and every connection end with whether
// the server went on (1) or was being stopped (0).
std::vector<unsigned> g_message_conns;
// The order of the entries counts: the test of connection ends compares the whole list, not just
// its contents.
std::vector<std::pair<unsigned, int>> g_ends;

void record_message(const char *text, int length, unsigned conn) {
    // Set before anything else and cleared as the last step, so a value of 0 after ws_server_stop
    // proves that the callback has run to its end.
    g_in_callback = 1;
    {
        // The lock lives in its own block so that it is released before the sleep. Held longer, it
        // would make a test that reads the messages wait for the callback to finish.
        std::lock_guard<qem_test::Mutex> l(g_mu);
        g_messages.emplace_back(text, (size_t)length);
        g_message_conns.push_back(conn);
        // Reads one byte past the message. This relies on the server's promise that a NUL follows
        // the text, outside the counted length.
        if (text[length] != '\0') g_all_terminated = false;
    }
    if (int ms = g_callback_sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_in_callback = 0;
}

void record_end(unsigned conn, int current) {
    std::lock_guard<qem_test::Mutex> l(g_mu);
    g_ends.emplace_back(conn, current);
}

// The log callback is left out and is therefore null, so the server must also run without one. The
// origin test passes its own set with the log and without an end callback.
const ws_callbacks kRecording = {record_message, record_end};

class Server : public ::testing::Test {
  protected:
    // The records are cleared before the server starts, so whatever a test finds in them came from
    // its own connections. A failed start is a fatal failure here, and GoogleTest then skips the
    // test body.
    void SetUp() override {
        std::lock_guard<qem_test::Mutex> l(g_mu);
        g_messages.clear();
        g_all_terminated = true;
        g_message_conns.clear();
        g_ends.clear();
        g_callback_sleep_ms = 0;
        ASSERT_EQ(ws_server_start(kTestPort, kRecording), 0);
    }
    void TearDown() override { EXPECT_EQ(ws_server_stop(), 0); }
    // Returns a copy taken under the lock, so the caller can compare it while the server's
    // callback goes on appending.
    static std::vector<std::string> messages() {
        std::lock_guard<qem_test::Mutex> l(g_mu);
        return g_messages;
    }
};

// key_line must consist of whole lines ending in CRLF, since it is placed between two other
// headers. It may hold several headers, as the origin rows do, or be empty for a request without a
// key. The final empty line is what completes the request.
std::string request(const std::string &key_line) {
    return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           key_line + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Sends `bytes` in pieces of `chunk` bytes (all at once for 0).
bool send_in_pieces(WsClient &c, const std::string &bytes, size_t chunk) {
    // Returns false as soon as a send fails, which can happen when the server closes in the middle
    // of a request. The 2 ms pause between pieces makes separate receives likely but does not
    // guarantee them, since TCP keeps no message boundaries.
    if (chunk == 0) return c.send_raw(bytes);
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        if (!c.send_raw(bytes.substr(off, chunk))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads the answer to a request: the 101 response, or "" when the server
// closed the connection without a word.
std::string read_answer(WsClient &c) {
    std::string got;
    char ch;
    // Reads one byte at a time and stops right behind the blank line, so bytes that follow stay in
    // the socket for the next reader, such as sync. The cap of 600 bytes ends the loop on an
    // answer that has no blank line.
    while (got.size() < 600 && (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0)) {
        // On a close the bytes read so far are returned, so a truncated answer shows up in the
        // comparison and does not pass for a silent close.
        if (plat_recv(c.sock, &ch, 1) != 1) return got;
        got += ch;
    }
    return got;
}

std::string response_for(const char *accept) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                       "Upgrade\r\nSec-WebSocket-Accept: ") +
           accept + "\r\n\r\n";
}

// Sends the cases of the accept value test through a real request. The rows fix how the key is
// found: the marker is case-sensitive and includes one blank, the first match counts even inside
// another header, and the key runs to the line end with its blanks. A NUL hides whatever comes
// after it.
TEST_F(Server, HandshakeTable) {
    const std::string rfc = "dGhlIHNhbXBsZSBub25jZQ==";
    struct Row {
        const char *name;
        std::string request;
        size_t chunk;
        const char *accept; // null: closed without an answer
    } rows[] = {
        {"standard request", request("Sec-WebSocket-Key: " + rfc + "\r\n"), 0, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"request in 7-byte pieces", request("Sec-WebSocket-Key: " + rfc + "\r\n"), 7, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"header name in lower case", request("sec-websocket-key: " + rfc + "\r\n"), 0, nullptr},
        {"no blank after the colon", request("Sec-WebSocket-Key:" + rfc + "\r\n"), 0, nullptr},
        {"two blanks after the colon", request("Sec-WebSocket-Key:  " + rfc + "\r\n"), 0, "s3mCG3XUBfFRrUGpYOBQiHm5i8g="},
        {"blanks before the line end", request("Sec-WebSocket-Key: " + rfc + "  \r\n"), 0, "mogpCUDsFBfEiTi8XY/wyJyveQ0="},
        {"empty key", request("Sec-WebSocket-Key: \r\n"), 0, "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {"key of 127 bytes", request("Sec-WebSocket-Key: " + std::string(127, 'k') + "\r\n"), 0, "Tgft4ztdnI3TerMIoij7JdbQj9w="},
        {"key of 128 bytes", request("Sec-WebSocket-Key: " + std::string(128, 'k') + "\r\n"), 0, nullptr},
        {"first marker counts, inside another header",
         request("X-Note: Sec-WebSocket-Key: abc\r\nSec-WebSocket-Key: " + rfc + "\r\n"), 0, "zwKd5BnoWxQ6GxTxxSmBSHGHX9M="},
        {"NUL before the key hides it", request(std::string("X-Nul: a\0b\r\n", 12) + "Sec-WebSocket-Key: " + rfc + "\r\n"), 0, nullptr},
        {"any method, no upgrade headers", "POST /x HTTP/1.0\r\nSec-WebSocket-Key: " + rfc + "\r\n\r\n", 0, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"no key at all", request(""), 0, nullptr},
        {"headers longer than 4095 bytes",
         request("Sec-WebSocket-Key: " + rfc + "\r\nX-Fill: " + std::string(4096, 'f') + "\r\n"), 0, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(send_in_pieces(c, r.request, r.chunk));
        std::string answer = read_answer(c);
        if (r.accept) {
            EXPECT_EQ(answer, response_for(r.accept));
            // The status line and two fixed headers take 75 bytes, the accept header's name with
            // colon and blank 22, the value 28 and the two line ends 4, which makes 129.
            EXPECT_EQ(answer.size(), 129u);
            EXPECT_TRUE(c.sync()); // the connection reads frames now
        } else {
            EXPECT_EQ(answer, "");
        }
    }
    // None of the handshakes, answered or not, may reach the message callback.
    EXPECT_TRUE(messages().empty());
}

// Lines the server logged, as the log callback saw them.
std::vector<std::string> g_log;

// Copies the line under g_mu, since the test thread clears and compares g_log while the server is
// running.
void record_log(const char *line) {
    std::lock_guard<qem_test::Mutex> l(g_mu);
    g_log.emplace_back(line);
}

// Pages of other origins on the real socket: a refused request gets
// exactly the 403 and the close, nothing after it is read as frames, one
// line is logged, and the next client is served; an allowed origin and no
// origin at all are answered as before.
TEST(ServerOrigin, RefusedPagesGetA403AndTheNextClientIsServed) {
    {
        std::lock_guard<qem_test::Mutex> l(g_mu);
        g_messages.clear();
        g_log.clear();
    }
    // This test needs the log callback and so does without the fixture, which means it clears the
    // records and stops the server itself. The null in the second place shows that an end callback
    // may be absent.
    ASSERT_EQ(ws_server_start(kTestPort, {record_message, nullptr, record_log}), 0);
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string accepted = response_for("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Row {
        const char *name;
        std::string request;
        size_t chunk;
        // Rows with a refused origin get the 403 even without a key, while the same request
        // without an Origin header is closed in silence. The origin is thus judged before the key.
        // Two Origin headers are refused although both name an allowed page, and the second is
        // recognised in lower case.
        bool refused;
        // The origin is quoted in the log with control bytes written out, so the byte 0x1b appears
        // as the four characters \x1B and cannot act on a terminal that shows the log.
        const char *log; // the line logged for a refusal
    } rows[] = {
        {"attacker page", request(key + "Origin: https://attacker.example\r\n"), 0, true,
         "Verbindung abgelehnt: Origin \"https://attacker.example\" ist nicht erlaubt"},
        {"attacker page in 5-byte pieces", request(key + "Origin: https://attacker.example\r\n"), 5, true,
         "Verbindung abgelehnt: Origin \"https://attacker.example\" ist nicht erlaubt"},
        {"sandboxed page", request(key + "Origin: null\r\n"), 0, true, "Verbindung abgelehnt: Origin \"null\" ist nicht erlaubt"},
        {"look-alike of localhost", request(key + "Origin: http://localhost.attacker.example\r\n"), 0, true,
         "Verbindung abgelehnt: Origin \"http://localhost.attacker.example\" ist nicht erlaubt"},
        {"two origins", request(key + "Origin: nui://game\r\norigin: nui://game\r\n"), 0, true,
         "Verbindung abgelehnt: mehr als ein Origin-Header"},
        {"refused without a key", request("Origin: null\r\n"), 0, true, "Verbindung abgelehnt: Origin \"null\" ist nicht erlaubt"},
        {"control bytes in the origin", request(key + "Origin: \x1b]0;x\x07\r\n"), 0, true,
         "Verbindung abgelehnt: Origin \"\\x1B]0;x\\x07\" ist nicht erlaubt"},
        {"the game's page", request(key + "Origin: https://cfx-nui-qem-voice\r\n"), 0, false, nullptr},
        {"nui origin", request(key + "Origin: nui://qem-voice\r\n"), 0, false, nullptr},
        {"local development", request(key + "Origin: http://localhost:5173\r\n"), 7, false, nullptr},
        {"no origin", request(key), 0, false, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            // Cleared for each row, so the comparisons at the end of the loop see the messages and
            // log lines of this row alone.
            std::lock_guard<qem_test::Mutex> l(g_mu);
            g_log.clear();
            g_messages.clear();
        }
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        // A frame right behind the request (in the same send when the
        // request goes whole): read as the first frame only when the
        // request is answered. A refused client may find the connection
        // closed before its last pieces.
        const std::string frame = ws_frame(0x1, "behind", true);
        if (r.chunk == 0) {
            ASSERT_TRUE(c.send_raw(r.request + frame));
        } else if (send_in_pieces(c, r.request, r.chunk)) {
            (void)c.send_raw(frame);
        } else {
            // Only a refused client may fail to send its pieces, because the server can answer and
            // close before the last one has left.
            EXPECT_TRUE(r.refused);
        }
        // Both answers end in an empty line and the 403 has no body, so read_answer takes either
        // of them completely.
        const std::string answer = read_answer(c);
        if (r.refused) {
            EXPECT_EQ(answer, forbidden);
            EXPECT_TRUE(c.wait_closed());
        } else {
            EXPECT_EQ(answer, accepted);
            ASSERT_TRUE(c.sync());
        }
        c.close();
        // The next client is served, and shows that the one before is over.
        WsClient next;
        ASSERT_TRUE(next.connect(kTestPort));
        ASSERT_TRUE(next.handshake());
        ASSERT_TRUE(next.send_text("next"));
        // The lists are read after this sync. Without it the comparison could run before the
        // server has delivered "next".
        ASSERT_TRUE(next.sync());
        std::lock_guard<qem_test::Mutex> l(g_mu);
        // An accepted row must deliver the frame sent along with the request, before the next
        // client's text. For a refused row, "behind" in the list would mean that bytes after the
        // 403 were still read as frames.
        const std::vector<std::string> delivered =
            r.refused ? std::vector<std::string>{"next"} : std::vector<std::string>{"behind", "next"};
        const std::vector<std::string> logged = r.log ? std::vector<std::string>{r.log} : std::vector<std::string>{};
        EXPECT_EQ(g_messages, delivered);
        EXPECT_EQ(g_log, logged);
    }
    EXPECT_EQ(ws_server_stop(), 0);
}

TEST_F(Server, PeerThatLeavesMidRequestIsForgotten) {
    {
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        // The key line has no line end, so the request is incomplete when the client leaves its
        // scope. The next client can be served only if the server gives up waiting for the
        // remainder.
        ASSERT_TRUE(c.send_raw("GET / HTTP/1.1\r\nSec-WebSocket-Key: abc"));
    }
    WsClient next;
    ASSERT_TRUE(next.connect(kTestPort));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.send_text("after"));
    ASSERT_TRUE(next.sync());
    EXPECT_EQ(messages(), std::vector<std::string>{"after"});
}

// The frame table on the real server: what the buffers cannot show, the
// bytes that go back on the wire, the connection that ends or stays, the
// reader's receives and the NUL after every message. The reading of frames
// itself is tabled on buffers above.
TEST_F(Server, FrameTable) {
    const std::string a65535(65535, 'a');
    struct Row {
        const char *name;
        std::string wire;
        size_t chunk;
        std::vector<std::string> delivered;
        // The server's frames are unmasked. 0x8A is FIN with the pong opcode and 0x88 is FIN with
        // the close opcode, each followed by the length. A close is answered with the two status
        // bytes alone, so the reason "going" does not come back.
        std::string reply; // bytes the server sends back
        bool stays_open;
    } rows[] = {
        {"masked Hello", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 0, {"Hello"}, "", true},
        {"unmasked abc", ws_frame(0x1, "abc", false), 0, {"abc"}, "", true},
        {"masked frame byte by byte", ws_frame(0x1, "split anywhere", true), 1, {"split anywhere"}, "", true},
        {"16-bit form, 65535 bytes", ws_frame(0x1, a65535, true), 0, {a65535}, "", true},
        {"64-bit form, 65536 bytes ends it", bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}), 0, {}, "", false},
        {"ping with payload", ws_frame(0x9, "abc", true), 0, {}, bytes({0x8A, 3}) + "abc", true},
        {"ping of 200 bytes gets the empty pong", ws_frame(0x9, std::string(200, 'p'), true), 0, {}, bytes({0x8A, 0}), true},
        {"close with status and reason", ws_frame(0x8, bytes({0x03, 0xE9}) + "going", true), 0, {}, bytes({0x88, 2, 0x03, 0xE9}), false},
        {"close without status", ws_frame(0x8, "", true), 0, {}, bytes({0x88, 0}), false},
        {"a fragmented message with a ping between arrives whole",
         ws_frame(0x1, "first ", true, 0) + ws_frame(0x9, "", true) + ws_frame(0x0, "second", true), 0, {"first second"},
         bytes({0x8A, 0}), true},
        {"fragments in 1000-byte pieces, the limit whole",
         ws_frame(0x1, a65535.substr(0, 100), true, 0) + ws_frame(0x0, a65535.substr(100), true), 1000, {a65535}, "", true},
        {"header split across receives", ws_frame(0x1, std::string(300, 'x'), true), 3, {std::string(300, 'x')}, "", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<qem_test::Mutex> l(g_mu);
            g_messages.clear();
        }
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(send_in_pieces(c, r.wire, r.chunk));
        std::string reply;
        // Rows without an expected reply skip the read, which would otherwise wait for bytes that
        // do not come.
        if (!r.reply.empty()) {
            char buf[256];
            while (reply.size() < r.reply.size()) {
                // Asks for no more than the expected bytes still missing. Anything beyond them
                // stays in the socket, where sync or wait_closed comes upon it.
                int n = plat_recv(c.sock, buf, (int)std::min(sizeof buf, r.reply.size() - reply.size()));
                // A close or an error ends the loop, and the short reply then fails the comparison
                // below.
                if (n <= 0) break;
                reply.append(buf, (size_t)n);
            }
        }
        EXPECT_EQ(hex((const unsigned char *)reply.data(), reply.size()),
                  hex((const unsigned char *)r.reply.data(), r.reply.size()));
        // This check comes before the messages are read, because it also waits for the server:
        // either the sync is answered or the connection has ended, and by then the row's frames
        // have been handled.
        if (r.stays_open)
            EXPECT_TRUE(c.sync());
        else
            EXPECT_TRUE(c.wait_closed());
        EXPECT_EQ(messages(), r.delivered);
    }
    std::lock_guard<qem_test::Mutex> l(g_mu);
    // Covers all rows at once, since the loop clears the messages but not this flag.
    EXPECT_TRUE(g_all_terminated);
}

TEST_F(Server, ShortReadsEndTheConnectionAndTheNextClientIsServed) {
    // The same beginnings as the open rows of the buffer test. There the reader waits for more
    // bytes, and here the peer goes away, so the server must drop the frame and not wait on.
    const std::string cut[] = {
        bytes({0x81}),                          // half a header
        bytes({0x81, 126, 0}),                  // half a 16-bit length
        bytes({0x81, 0x85, 1, 2}),              // half a masking key
        bytes({0x81, 0x05}) + "ab",             // short payload
        bytes({0x81, 126, 0x10, 0x00}) + "xy",  // 16-bit length, short payload
    };
    for (const std::string &w : cut) {
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.send_raw(w));
    }
    WsClient next;
    ASSERT_TRUE(next.connect(kTestPort));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.send_text("still serving"));
    ASSERT_TRUE(next.sync());
    // No part of a cut frame may be delivered, not even the "ab" that had already arrived as
    // payload.
    EXPECT_EQ(messages(), std::vector<std::string>{"still serving"});
}

// The header of every text frame the server writes (states, events), in
// each of its length forms.
TEST(TextHeader, EveryLengthForm) {
    struct Row {
        // Lengths up to 125 stand in the second byte itself. From 126 that byte is 0x7E and two
        // bytes follow, so 200 gives 00 C8. From 65536 it is 0x7F and eight bytes follow, high
        // byte first. The server can write this last size although its own reader refuses it.
        uint64_t length;
        std::string header;
    } rows[] = {
        {0, bytes({0x81, 0x00})},
        {125, bytes({0x81, 0x7D})},
        {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
        {200, bytes({0x81, 0x7E, 0x00, 0xC8})},
        {65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
        {65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.length);
        // The longest header here is 2 + 8 = 10 bytes, as the server does not mask what it sends.
        unsigned char head[16];
        const int n = ws_text_header(head, r.length);
        EXPECT_EQ(hex(head, (size_t)n), hex((const unsigned char *)r.header.data(), r.header.size()));
    }
}

TEST_F(Server, ConnectedFromAcceptToClose) {
    EXPECT_FALSE(ws_server_is_connected());
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    // Accepted but not yet answered: already connected.
    for (int i = 0; i < 500 && !ws_server_is_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The accept happens on the server's own thread, some time after connect returns. That is why
    // the loop above polls, for 500 rounds of 2 ms or about one second, before this check counts
    // as a failure.
    EXPECT_TRUE(ws_server_is_connected());
    ASSERT_TRUE(c.handshake());
    c.close();
    for (int i = 0; i < 500 && ws_server_is_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The server notices the closed peer in its own time too, so the state is polled again before
    // it is checked.
    EXPECT_FALSE(ws_server_is_connected());
}

// Each connection's end is told once, after its last message, under the
// number its messages came with; one that a stop ends is told so.
TEST_F(Server, ConnectionEndsAreToldWithTheirNumber) {
    WsClient first;
    ASSERT_TRUE(first.connect(kTestPort));
    ASSERT_TRUE(first.handshake());
    ASSERT_TRUE(first.send_text("one"));
    ASSERT_TRUE(first.sync());
    first.close();
    // Waits until the end of the first connection is recorded. Its entry must have been made while
    // the server was still running, or its flag would not be 1.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<qem_test::Mutex> l(g_mu);
            if (!g_ends.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    WsClient second;
    ASSERT_TRUE(second.connect(kTestPort));
    ASSERT_TRUE(second.handshake());
    ASSERT_TRUE(second.send_text("two"));
    ASSERT_TRUE(second.sync());
    // The second client is still connected here, so it is the stop that ends it, with flag 0. The
    // lists are compared after the stop returns, when that entry has been made.
    EXPECT_EQ(ws_server_stop(), 0);
    {
        std::lock_guard<qem_test::Mutex> l(g_mu);
        ASSERT_EQ(g_message_conns.size(), 2u);
        EXPECT_NE(g_message_conns[0], 0u);
        EXPECT_NE(g_message_conns[0], g_message_conns[1]);
        // The expected ends are built from the numbers that came with the messages. The numbers
        // themselves are not fixed, only that the first is not 0, that the two differ, and that
        // each end carries the number of its own messages.
        const std::vector<std::pair<unsigned, int>> want = {{g_message_conns[0], 1}, {g_message_conns[1], 0}};
        EXPECT_EQ(g_ends, want);
    }
    ASSERT_EQ(ws_server_start(kTestPort, kRecording), 0); // for TearDown
}

TEST_F(Server, SecondStartIsRefusedAndLeavesTheServerRunning) {
    // Uses another port on purpose. On kTestPort the bind alone could fail, while here the refusal
    // has to come from the server already running.
    EXPECT_EQ(ws_server_start(kTestPort + 1, kRecording), -1);
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_text("one"));
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(messages(), std::vector<std::string>{"one"});
}

TEST_F(Server, StopDuringACallbackEndsTheConnectionWhenItReturns) {
    // Keeps the callback busy long enough for the stop to arrive during it. The value stays set
    // until the next SetUp puts it back to 0.
    g_callback_sleep_ms = 300;
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_text("slow"));
    ASSERT_TRUE(c.send_text("never read"));
    // The stop must not come before the first message has been read, so the test waits until the
    // callback is running. "never read" is then waiting behind it and must not be delivered
    // afterwards.
    for (int i = 0; i < 500 && !g_in_callback; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(g_in_callback.load(), 1);
    EXPECT_EQ(ws_server_stop(), 0);
    // The stop may return only after the callback has finished, because the caller may release
    // whatever the callback uses.
    EXPECT_EQ(g_in_callback.load(), 0);
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(messages(), std::vector<std::string>{"slow"});
    ASSERT_EQ(ws_server_start(kTestPort, kRecording), 0); // for TearDown
}

// Stopping a server that was not started succeeds. The rounds then reuse the port directly after a
// stop with a client still connected, so a stop has to release the port and end that connection.
TEST(ServerLifeCycle, StopWithoutStartAndRestart) {
    EXPECT_EQ(ws_server_stop(), 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ws_server_start(kTestPort, kRecording), 0);
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.sync());
        EXPECT_EQ(ws_server_stop(), 0);
        EXPECT_TRUE(c.wait_closed());
    }
}

TEST(ServerLifeCycle, BindFailureLeavesNothingRunning) {
    // The test opens a socket of its own before any server start, so it has to set up the network
    // layer itself. The cleanup at the end pairs with this call.
    ASSERT_EQ(plat_net_startup(), 0);
    plat_socket other = plat_tcp_socket();
    plat_set_reuseaddr(other);
    ASSERT_EQ(plat_bind_loopback(other, kTestPort), 0);
    // The listen matters as well as the bind. On Linux two sockets that both allow address reuse
    // can share a port until one of them listens, so a bound socket alone might not make the
    // server's bind fail.
    ASSERT_EQ(plat_listen(other, 1), 0);
    EXPECT_EQ(ws_server_start(kTestPort, kRecording), -1);
    EXPECT_FALSE(ws_server_is_connected());
    EXPECT_EQ(ws_server_stop(), 0); // nothing to stop
    plat_close(other);
    plat_net_cleanup();
}

TEST(ServerLifeCycle, ListensOnLoopbackOnly) {
    // The listening address as the system reports it.
    ASSERT_EQ(ws_server_start(kTestPort, kRecording), 0);
    ListenCount n = listening_on(kTestPort);
    EXPECT_TRUE(n.read);
    // Both counts are needed: one listener on loopback does not rule out a second one on an
    // address that other machines can reach.
    EXPECT_EQ(n.on_loopback, 1);
    EXPECT_EQ(n.elsewhere, 0);
    EXPECT_EQ(ws_server_stop(), 0);
}

// ---- the output queue ---------------------------------------------------------

// The callback of the output tests: "sub:STATE" subscribes the connection
// with STATE; "hold" keeps the server thread in the callback until the test
// lets it go, so that nothing is written meanwhile; "subhold:STATE" does
// both.
std::atomic<int> g_holding{0}, g_release{0};

void output_message(const char *text, int length, unsigned) {
    std::string m(text, (size_t)length);
    // compare looks at the first four characters at most, so shorter texts are simply unequal.
    // "subhold:" does not match here, because its fourth character is 'h' and not the colon.
    if (m.compare(0, 4, "sub:") == 0) {
        ws_server_subscribe(m.data() + 4, (int)m.size() - 4);
    } else if (m.compare(0, 8, "subhold:") == 0 || m == "hold") {
        // Subscribes before holding, so the state is already queued but cannot be written until
        // this callback returns.
        if (m != "hold") ws_server_subscribe(m.data() + 8, (int)m.size() - 8);
        g_holding = 1;
        // Gives up after 20000 rounds of 1 ms, about 20 seconds. A test that fails before it calls
        // release would otherwise leave the callback running and the stop in TearDown waiting for
        // it.
        for (int i = 0; i < 20000 && !g_release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Takes back the release before leaving, so a later hold on the same server does not run
        // straight through.
        g_release = 0;
        g_holding = 0;
    }
}

class Output : public ::testing::Test {
  protected:
    void SetUp() override {
        g_holding = 0;
        g_release = 0;
        ASSERT_EQ(ws_server_start(kTestPort, {output_message}), 0);
    }
    void TearDown() override { EXPECT_EQ(ws_server_stop(), 0); }
    // Returns true once the callback is known to be holding. From then until release, posts pile
    // up in the queue, which makes the counts in these tests exact and not a matter of timing.
    static bool hold(WsClient &c, const std::string &message = "hold") {
        if (!c.send_text(message)) return false;
        for (int i = 0; i < 10000 && !g_holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return g_holding.load() != 0;
    }
    static void release() { g_release = 1; }
};

// The number makes each event distinct, so a lost, repeated or misplaced one shows in the
// comparison.
std::string event(int i) { return "{\"e\":" + std::to_string(i) + "}"; }

TEST_F(Output, OldestEventsGiveWayAndTheStateCarriesTheCount) {
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.sync());
    // Nothing is queued for a connection that has not asked.
    EXPECT_EQ(ws_server_post_event("{}", 2), -1);
    EXPECT_EQ(ws_server_post_state("{}", 2), -1);
    EXPECT_EQ(ws_server_subscribe("{\"s\":0}", 7), -1); // not on the server thread
    std::vector<std::string> got;
    // Collects the texts that arrive ahead of a pong. An empty list shows that the refused posts
    // above left nothing behind in the queue.
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    EXPECT_TRUE(got.empty());

    ASSERT_TRUE(c.send_text("sub:{\"s\":0}"));
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    EXPECT_EQ(got, std::vector<std::string>{"{\"s\":0}"});

    // While the server thread writes nothing, 300 events meet a queue of 256:
    // the oldest 44 give way. The same state again changes nothing; a new one
    // goes behind everything queued and carries the count.
    ASSERT_TRUE(hold(c));
    // Each post returns 0, also the 44 that push out an older event. The poster is not told of the
    // loss, which reaches the client through the count in the next state.
    for (int i = 1; i <= 300; ++i) EXPECT_EQ(ws_server_post_event(event(i).data(), (int)event(i).size()), 0);
    EXPECT_EQ(ws_server_post_state("{\"s\":0}", 7), 0);
    EXPECT_EQ(ws_server_post_state("{\"s\":1}", 7), 0);
    release();
    got.clear();
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    std::vector<std::string> want;
    // 300 posted less 256 kept makes 44 lost, so event 45 is the oldest left. All 256 events
    // arrive besides the state, which shows that the state does not take a place from them.
    for (int i = 45; i <= 300; ++i) want.push_back(event(i));
    // The count is put in front of the closing brace of the posted text, so {"s":1} becomes
    // {"s":1,"dropped":44}. A state must therefore be a JSON object.
    want.push_back("{\"s\":1,\"dropped\":44}");
    EXPECT_EQ(got, want);

    // Dropped only since the last state written; the same state unchanged
    // is not sent again, but a second subscribe sends it.
    EXPECT_EQ(ws_server_post_state("{\"s\":1}", 7), 0);
    ASSERT_TRUE(c.send_text("sub:{\"s\":1}"));
    got.clear();
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    // Exactly one copy is expected, the one from the subscribe. It has no dropped field, because
    // the count began again at zero once the previous state was written.
    EXPECT_EQ(got, std::vector<std::string>{"{\"s\":1}"});
}

TEST_F(Output, TheFirstStateStaysAheadOfEveryEvent) {
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    // The state of the subscribe waits while events overflow the queue and a
    // new state replaces it: it still goes first, and carries the count.
    ASSERT_TRUE(hold(c, "subhold:{\"s\":0}"));
    for (int i = 1; i <= 260; ++i) EXPECT_EQ(ws_server_post_event(event(i).data(), (int)event(i).size()), 0);
    // The first state is still unwritten, so this one takes its place at the front and does not
    // queue behind the events. The client gets a full state before any event, and {"s":0} is not
    // sent at all.
    EXPECT_EQ(ws_server_post_state("{\"s\":1}", 7), 0);
    release();
    std::vector<std::string> got;
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    // 260 events less the 256 that fit leaves 4 dropped, so the events after the state begin with
    // number 5.
    std::vector<std::string> want = {"{\"s\":1,\"dropped\":4}"};
    for (int i = 5; i <= 260; ++i) want.push_back(event(i));
    EXPECT_EQ(got, want);
}

TEST_F(Output, WhatAConnectionQueuedEndsWithIt) {
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_text("sub:{\"s\":0}"));
    ASSERT_TRUE(hold(c));
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(ws_server_post_event(event(i).data(), (int)event(i).size()), 0);
    // The client goes while the server thread is held, so the ten events are still queued when the
    // connection ends. Releasing first would let them be written.
    c.close();
    release();
    WsClient next;
    ASSERT_TRUE(next.connect(kTestPort));
    ASSERT_TRUE(next.handshake());
    // After this sync the server is working for the new connection. Without it the post below
    // could still meet the old, subscribed one and return 0.
    ASSERT_TRUE(next.sync());
    EXPECT_EQ(ws_server_post_event("{}", 2), -1); // the new connection has not asked
    ASSERT_TRUE(next.send_text("sub:{\"s\":2}"));
    std::vector<std::string> got;
    ASSERT_TRUE(ws_texts_until_pong(next, &got));
    // The state arrives alone and without a dropped field, so neither the queued events nor a
    // count of lost ones passes from one connection to the next.
    EXPECT_EQ(got, std::vector<std::string>{"{\"s\":2}"});
}

} // namespace
