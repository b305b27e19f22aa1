// Shared by the handshake and frame fuzz targets: the real server, started
// once on the fake platform, a callback that checks and records what it is
// handed, and a reference reading of the frame stream that the server's
// deliveries and replies are compared with.
#ifndef QEM_FUZZ_WS_FUZZ_COMMON_H
#define QEM_FUZZ_WS_FUZZ_COMMON_H

#include "fake_platform.h"
#include "websocket.h"
#include "websocket_frame.h"
#include "websocket_sha1.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace wsfuzz {

// A connection must be over well within this; a server thread that does
// not come back is a finding.
const int kServeTimeoutMs = 10000;

[[noreturn]] inline void finding(const char *what) {
    fprintf(stderr, "==WS FUZZ== %s\n", what);
    fflush(stderr);
    abort();
}

inline std::mutex &delivered_lock() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string> &delivered() {
    static std::vector<std::string> d;
    return d;
}

// The message callback: at most WS_MAX_PAYLOAD bytes, never empty, always
// NUL-terminated at `length`.
inline void on_message(const char *text, int length, unsigned connection) {
    if (connection == 0) finding("callback got connection 0");
    if (text == nullptr) finding("callback got a null text");
    if (length < 1 || length > WS_MAX_PAYLOAD) finding("callback length out of 1..65535");
    if (text[length] != '\0') finding("callback text not NUL-terminated at its length");
    std::lock_guard<std::mutex> l(delivered_lock());
    delivered().emplace_back(text, (size_t)length);
}

// The connection end callback: a connection that was numbered, the server
// going on or being stopped.
inline void on_connection_end(unsigned connection, int current) {
    if (connection == 0) finding("connection end told for connection 0");
    if (current != 0 && current != 1) finding("connection end told with a current flag other than 0 or 1");
}

inline void start_once() {
    static bool started = false;
    if (started) return;
    if (ws_server_start(17814, {on_message, on_connection_end}) != 0) finding("ws_server_start failed on the fake platform");
    started = true;
}

// The input's chunk plan: byte 0 gives how many chunk-size bytes follow (up
// to 16); the rest is the byte stream.
inline void split_input(const uint8_t *data, size_t size, std::vector<uint8_t> *chunks,
                        const uint8_t **stream, size_t *stream_size) {
    chunks->clear();
    size_t k = size > 0 ? data[0] % 17 : 0;
    if (size < 1 + k) k = size > 0 ? size - 1 : 0;
    for (size_t i = 0; i < k; ++i) chunks->push_back(data[1 + i]);
    size_t skip = size > 0 ? 1 + k : 0;
    *stream = data + skip;
    *stream_size = size - skip;
}

inline FakeResult serve(const uint8_t *stream, size_t size, const std::vector<uint8_t> &chunks,
                        std::vector<std::string> *messages) {
    start_once();
    {
        std::lock_guard<std::mutex> l(delivered_lock());
        delivered().clear();
    }
    FakeResult r = fake_serve(stream, size, chunks, kServeTimeoutMs);
    if (r.closes != 1) finding("the connection was not closed exactly once");
    if (r.used_after_close) finding("the socket was used after its close");
    std::lock_guard<std::mutex> l(delivered_lock());
    *messages = delivered();
    return r;
}

// The server's answer to an upgrade request whose key is `key`.
inline std::string response_for_key(const std::string &key) {
    char accept[29];
    if (ws_accept_value(key.c_str(), accept) != 0) finding("ws_accept_value refused a key of <= 127 bytes");
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                       "Upgrade\r\nSec-WebSocket-Accept: ") +
           accept + "\r\n\r\n";
}

// What the server must do with the frame bytes that follow a successful
// handshake, read frame by frame however the bytes arrive: the texts it
// delivers and the bytes it sends back (pongs with the ping's payload when
// that fits a control frame, an empty one otherwise; a close echoed with its
// status code). A text message in fragments is delivered once, whole, unless
// it is longer than WS_MAX_PAYLOAD; a new data frame drops an unfinished
// one, and continuations with no text message under way are dropped.
struct FrameOutcome {
    std::vector<std::string> messages;
    std::string replies;
};

inline FrameOutcome read_frames(const uint8_t *p, size_t n) {
    FrameOutcome out;
    std::string message; // the text message in fragments under way
    bool collecting = false;
    size_t pos = 0;
    auto take = [&](size_t k, const uint8_t **at) {
        if (n - pos < k) return false;
        *at = p + pos;
        pos += k;
        return true;
    };
    for (;;) {
        const uint8_t *h, *e, *m = nullptr, *body = nullptr;
        if (!take(2, &h)) return out;
        uint64_t len = h[1] & 0x7F;
        if (len == 126) {
            if (!take(2, &e)) return out;
            len = ((uint64_t)e[0] << 8) | e[1];
        } else if (len == 127) {
            if (!take(8, &e)) return out;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
        }
        bool masked = (h[1] & 0x80) != 0;
        if (masked && !take(4, &m)) return out;
        if (len > WS_MAX_PAYLOAD) return out;
        if (len > 0 && !take((size_t)len, &body)) return out;
        std::string payload(body ? (const char *)body : "", (size_t)len);
        if (masked)
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = (char)(payload[i] ^ m[i & 3]);
        const int opcode = h[0] & 0x0F;
        const bool fin = (h[0] & 0x80) != 0;
        switch (opcode) {
        case 0x9:
            out.replies += (char)0x8A;
            if (payload.size() <= 125) {
                out.replies += (char)payload.size();
                out.replies += payload;
            } else {
                out.replies += (char)0;
            }
            break;
        case 0x8:
            out.replies += (char)0x88;
            out.replies += (char)(payload.size() >= 2 ? 2 : 0);
            if (payload.size() >= 2) out.replies += payload.substr(0, 2);
            return out;
        case 0x1:
            collecting = !fin;
            if (collecting)
                message = payload;
            else if (!payload.empty())
                out.messages.push_back(payload);
            break;
        case 0x0:
            if (!collecting) break;
            message += payload;
            if (fin) {
                collecting = false;
                if (!message.empty() && message.size() <= WS_MAX_PAYLOAD) out.messages.push_back(message);
            }
            break;
        default:
            if (opcode < 0x8) collecting = false; // binary and reserved data frames
            break;
        }
    }
}

inline void expect_frames(const FrameOutcome &want, const std::vector<std::string> &messages,
                          const std::string &replies) {
    if (messages.size() != want.messages.size()) finding("server delivered a different number of messages");
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i] != want.messages[i]) finding("server delivered a message that differs from the frame");
    if (replies != want.replies) finding("server replied with bytes other than the pongs and close echo due");
}

} // namespace wsfuzz

#endif
