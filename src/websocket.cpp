// The local WebSocket server: one game client at a time on 127.0.0.1, served
// by one thread of its own.
//
// Shared words: ws_running, ws_listen_sock and ws_client_sock are atomics.
// Whoever takes a socket out of its word with an exchange closes it, so stop
// and the server thread never close the same socket twice. Each run of the
// server has a generation; a server thread that outlived a stop (it was
// still inside the message callback) sees that its generation is over, ends
// without touching a later run's sockets, and holds its module loaded until
// it has ended (platform layer).
#include "websocket.h"

#include "platform/platform.h"
#include "websocket_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#define WS_REQUEST_MAX 4095 // request bytes kept; the buffer has one more for a NUL
#define WS_KEY_MAX 127
#define WS_STOP_WAIT_MS 3000
#define WS_ACCEPT_RETRY_MS 10
#define WS_CONTROL_PAYLOAD_MAX 125

static std::atomic<int> ws_running{0};
static std::atomic<plat_socket> ws_listen_sock{PLAT_INVALID_SOCKET};
static std::atomic<plat_socket> ws_client_sock{PLAT_INVALID_SOCKET};
static std::atomic<ws_message_cb> ws_callback{nullptr};
static plat_thread ws_thread = 0;            // start and stop only, on the host's thread
static std::atomic<unsigned> ws_generation{0}; // the current run; bumped by each start
static plat_mutex ws_send_lock;              // keeps frames from different threads whole

static const char WS_KEY_MARKER[] = "Sec-WebSocket-Key: ";
static const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
static const char b64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char WS_RESPONSE_FORMAT[] = "HTTP/1.1 101 Switching Protocols\r\n"
                                         "Upgrade: websocket\r\n"
                                         "Connection: Upgrade\r\n"
                                         "Sec-WebSocket-Accept: %s\r\n\r\n";

/* ---- SHA-1 and base64 ---- */

static uint32_t ws_rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

int ws_sha1(const unsigned char *data, size_t n, unsigned char digest[20]) {
    // The padded message: the bytes, 0x80, zeros up to 56 mod 64, then the
    // length in bits as a 64-bit big-endian number.
    size_t s = n + 1;
    while (s % 64 != 56) ++s;
    size_t total = s + 8;
    unsigned char *block = (unsigned char *)calloc(total, 1);
    if (!block) return -1;
    memcpy(block, data, n);
    block[n] = 0x80;
    uint64_t bits = (uint64_t)n * 8u;
    for (int i = 0; i < 8; ++i) block[total - 1 - i] = (unsigned char)(bits >> (8 * i));

    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    for (size_t off = 0; off < total; off += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            const unsigned char *p = block + off + 4 * t;
            w[t] = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
        }
        for (int t = 16; t < 80; ++t) w[t] = ws_rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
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
            uint32_t tmp = ws_rol(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = ws_rol(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    free(block);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = (unsigned char)(h[i] >> 24);
        digest[4 * i + 1] = (unsigned char)(h[i] >> 16);
        digest[4 * i + 2] = (unsigned char)(h[i] >> 8);
        digest[4 * i + 3] = (unsigned char)h[i];
    }
    return 0;
}

void ws_base64(const unsigned char *in, size_t n, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < n) v |= in[i + 2];
        out[o++] = b64_table[(v >> 18) & 63];
        out[o++] = b64_table[(v >> 12) & 63];
        out[o++] = i + 1 < n ? b64_table[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? b64_table[v & 63] : '=';
    }
    out[o] = '\0';
}

int ws_accept_value(const char *key, char out[29]) {
    if (strlen(key) > WS_KEY_MAX) return -1;
    char joined[256];
    int n = snprintf(joined, sizeof joined, "%s%s", key, WS_GUID);
    if (n < 0 || n >= (int)sizeof joined) return -1;
    unsigned char digest[20];
    if (ws_sha1((const unsigned char *)joined, (size_t)n, digest) != 0) return -1;
    ws_base64(digest, sizeof digest, out);
    return 0;
}

/* ---- the connection ---- */

static int ws_is_current(unsigned gen) {
    return ws_running.load() != 0 && ws_generation.load() == gen;
}

// Byte search that, unlike strstr, does not stop at a NUL.
static int ws_find(const char *buf, int from, int to, const char *pat, int patlen) {
    for (int i = from; i + patlen <= to; ++i)
        if (memcmp(buf + i, pat, (size_t)patlen) == 0) return i;
    return -1;
}

// Reads the upgrade request until the blank line that ends its headers (the
// request may arrive in pieces) and answers it. On success the bytes that
// followed the blank line are left at request + *header_len, *got in all: the
// start of the first frame. A request without a usable key, or whose headers
// do not end within WS_REQUEST_MAX bytes, gets no answer. 0 or -1.
static int ws_handshake(plat_socket s, char *request, int *header_len, int *got_out) {
    int got = 0, end = -1;
    while (end < 0) {
        if (got >= WS_REQUEST_MAX) return -1;
        int n = plat_recv(s, request + got, WS_REQUEST_MAX - got);
        if (n <= 0) return -1;
        int from = got >= 3 ? got - 3 : 0;
        got += n;
        int at = ws_find(request, from, got, "\r\n\r\n", 4);
        if (at >= 0) end = at + 4;
    }

    // The headers as one NUL-terminated text; like every string search, the
    // marker search stops at a NUL inside the request.
    char saved = request[end];
    request[end] = '\0';
    char key[WS_KEY_MAX + 1];
    int ok = -1;
    const char *mark = strstr(request, WS_KEY_MARKER);
    if (mark) {
        const char *k = mark + (sizeof WS_KEY_MARKER - 1);
        const char *eol = strstr(k, "\r\n");
        if (eol && eol - k <= WS_KEY_MAX) {
            memcpy(key, k, (size_t)(eol - k));
            key[eol - k] = '\0';
            ok = 0;
        }
    }
    request[end] = saved;
    if (ok != 0) return -1;

    char accept_value[29];
    if (ws_accept_value(key, accept_value) != 0) return -1;
    char response[512];
    int len = snprintf(response, sizeof response, WS_RESPONSE_FORMAT, accept_value);
    plat_mutex_lock(&ws_send_lock);
    (void)plat_send(s, response, len); // a short send does not end the handshake
    plat_mutex_unlock(&ws_send_lock);
    *header_len = end;
    *got_out = got;
    return 0;
}

struct ws_reader {
    plat_socket sock;
    const char *pending; // bytes that came with the request
    int pending_len;
};

// Gathers exactly n bytes: first the bytes that came with the request, then
// receives that each ask only for what is still missing, so no receive reads
// into the next frame. TCP may split a frame anywhere. 0, or -1 when the peer
// closed, a receive failed or stop took the socket.
static int ws_read_exact(ws_reader *r, unsigned char *dst, int n) {
    int have = 0;
    if (r->pending_len > 0) {
        have = n < r->pending_len ? n : r->pending_len;
        memcpy(dst, r->pending, (size_t)have);
        r->pending += have;
        r->pending_len -= have;
    }
    while (have < n) {
        if (ws_client_sock.load() != r->sock) return -1;
        int got = plat_recv(r->sock, dst + have, n - have);
        if (got <= 0) return -1;
        have += got;
    }
    return 0;
}

// One control frame of at most 125 payload bytes, sent whole.
static void ws_send_control(plat_socket s, unsigned char opcode, const unsigned char *payload,
                            int len) {
    unsigned char frame[2 + WS_CONTROL_PAYLOAD_MAX];
    frame[0] = (unsigned char)(0x80 | opcode);
    frame[1] = (unsigned char)len;
    if (len > 0) memcpy(frame + 2, payload, (size_t)len);
    plat_mutex_lock(&ws_send_lock);
    (void)plat_send(s, frame, 2 + len);
    plat_mutex_unlock(&ws_send_lock);
}

// Reads frames until the connection is to end. Closes nothing itself.
static void ws_read_frames(plat_socket s, const char *pending, int pending_len, unsigned gen,
                           unsigned char *payload) {
    ws_reader r = {s, pending, pending_len};
    for (;;) {
        // Once stop has taken the socket, the next frame is not read.
        if (ws_client_sock.load() != s) return;
        unsigned char head[2];
        if (ws_read_exact(&r, head, 2) != 0) return;
        uint64_t len = head[1] & 0x7F;
        if (len == 126) {
            unsigned char ext[2];
            if (ws_read_exact(&r, ext, 2) != 0) return;
            len = ((uint64_t)ext[0] << 8) | ext[1];
        } else if (len == 127) {
            unsigned char ext[8];
            if (ws_read_exact(&r, ext, 8) != 0) return;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | ext[i];
        }
        unsigned char mask[4] = {0, 0, 0, 0};
        int masked = (head[1] & 0x80) != 0;
        if (masked && ws_read_exact(&r, mask, 4) != 0) return;
        if (len > WS_MAX_PAYLOAD) return; // the payload is not read
        int n = (int)len;
        if (n > 0 && ws_read_exact(&r, payload, n) != 0) return;
        if (masked)
            for (int i = 0; i < n; ++i) payload[i] ^= mask[i & 3];
        payload[n] = 0;

        switch (head[0] & 0x0F) {
        case 0x9: // ping: the pong carries the ping's payload (an empty pong for one out of bounds)
            if (n <= WS_CONTROL_PAYLOAD_MAX)
                ws_send_control(s, 0xA, payload, n);
            else
                ws_send_control(s, 0xA, nullptr, 0);
            break;
        case 0x8: // close: echo the status code, then end the connection
            ws_send_control(s, 0x8, payload, n >= 2 ? 2 : 0);
            return;
        case 0x1: {
            ws_message_cb cb = ws_callback.load();
            if (n > 0 && cb) cb((const char *)payload, n);
            break;
        }
        default: // continuation, binary, pong and reserved opcodes: dropped
            break;
        }
        if (!ws_is_current(gen)) return;
    }
}

// Closes the connection's socket unless stop has already taken it; never
// touches a socket of a later run.
static void ws_close_client(plat_socket s) {
    plat_socket expected = s;
    if (ws_client_sock.compare_exchange_strong(expected, PLAT_INVALID_SOCKET)) plat_close(s);
}

static PLAT_THREAD_FUNC(ws_thread_func) {
    const unsigned gen = (unsigned)(uintptr_t)arg;
    // This thread's buffers for its whole run.
    char request[WS_REQUEST_MAX + 1];
    unsigned char payload[WS_MAX_PAYLOAD + 1];

    while (ws_is_current(gen)) {
        plat_socket s = plat_accept(ws_listen_sock.load());
        if (s == PLAT_INVALID_SOCKET) {
            // A lasting failure must not spin a core of the voice client.
            if (ws_is_current(gen)) plat_sleep_ms(WS_ACCEPT_RETRY_MS);
            continue;
        }
        ws_client_sock.store(s);
        // A stop that ran between the accept and the store has not seen this
        // socket: look again, so nothing is left waiting on it.
        if (!ws_is_current(gen)) {
            ws_close_client(s);
            break;
        }
        int header_len = 0, got = 0;
        if (ws_handshake(s, request, &header_len, &got) == 0 && ws_is_current(gen))
            ws_read_frames(s, request + header_len, got - header_len, gen, payload);
        ws_close_client(s);
    }
    PLAT_THREAD_RETURN(0);
}

/* ---- the server's interface ---- */

int ws_server_start(int port, ws_message_cb callback) {
    if (ws_running.load()) return -1;
    if (plat_net_startup() != 0) return -1;
    ws_callback.store(callback);
    plat_socket s = plat_tcp_socket();
    if (s == PLAT_INVALID_SOCKET) {
        plat_net_cleanup();
        return -1;
    }
    ws_listen_sock.store(s);
    plat_set_reuseaddr(s);
    if (plat_bind_loopback(s, port) != 0 || plat_listen(s, 1) != 0) {
        ws_listen_sock.store(PLAT_INVALID_SOCKET);
        plat_close(s);
        plat_net_cleanup();
        return -1;
    }
    unsigned gen = ws_generation.fetch_add(1) + 1;
    ws_running.store(1);
    if (plat_thread_start(ws_thread_func, (void *)(uintptr_t)gen, &ws_thread) != 0) {
        ws_running.store(0);
        ws_listen_sock.store(PLAT_INVALID_SOCKET);
        plat_close(s);
        plat_net_cleanup();
        return -1;
    }
    return 0;
}

int ws_server_stop(void) {
    if (!ws_running.load()) return 0;
    ws_running.store(0);
    plat_socket c = ws_client_sock.exchange(PLAT_INVALID_SOCKET);
    if (c != PLAT_INVALID_SOCKET) plat_close(c);
    plat_socket l = ws_listen_sock.exchange(PLAT_INVALID_SOCKET);
    if (l != PLAT_INVALID_SOCKET) plat_close(l);
    int still_running = plat_thread_wait(ws_thread, WS_STOP_WAIT_MS);
    plat_thread_close(ws_thread, still_running);
    ws_thread = 0;
    return plat_net_cleanup();
}

int ws_server_is_connected(void) { return ws_client_sock.load() != PLAT_INVALID_SOCKET ? 1 : 0; }

int ws_server_send(const char *data, int length) {
    if (length < 0 || (length > 0 && !data)) return -1;
    unsigned char head[10];
    int head_len;
    head[0] = 0x81;
    if (length <= 125) {
        head[1] = (unsigned char)length;
        head_len = 2;
    } else if (length <= 65535) {
        head[1] = 126;
        head[2] = (unsigned char)(length >> 8);
        head[3] = (unsigned char)length;
        head_len = 4;
    } else {
        head[1] = 127;
        head[2] = head[3] = head[4] = head[5] = 0;
        head[6] = (unsigned char)((uint32_t)length >> 24);
        head[7] = (unsigned char)((uint32_t)length >> 16);
        head[8] = (unsigned char)((uint32_t)length >> 8);
        head[9] = (unsigned char)length;
        head_len = 10;
    }
    plat_mutex_lock(&ws_send_lock);
    int result = -1;
    plat_socket s = ws_client_sock.load();
    if (s != PLAT_INVALID_SOCKET && plat_send(s, head, head_len) == head_len)
        result = (length == 0 || plat_send(s, data, length) == length) ? 0 : -1;
    plat_mutex_unlock(&ws_send_lock);
    return result;
}
