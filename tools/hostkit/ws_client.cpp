/*
 * Builds WebSocket frames and exchanges them with a server over one blocking socket. A caller
 * connects, does the handshake, then sends and receives frames; each receive must consume exactly
 * one frame, or the next read starts in the middle of one. sync and ws_texts_until_pong use a ping
 * with a known payload as a marker in the stream.
 */
#include "ws_client.h"

#include <cstring>

const char *const kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char *const kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

static const uint32_t kFixedKey = 0x37fa213d;

// The payload size picks the length form: up to 125 it sits in the second byte, up to 65535 in two
// more bytes, above that in eight, high byte first. A masked 300-byte payload gives 0xFE (0x80 |
// 126), then 0x01 0x2C, the four key bytes and the payload.
static std::string build_frame(int opcode, const std::string &payload, bool masked, int fin, uint32_t key) {
    std::string f;
    f += (char)((fin ? 0x80 : 0) | (opcode & 0x0F));
    const size_t n = payload.size();
    const char m = masked ? (char)0x80 : 0;
    if (n <= 125) {
        f += (char)(m | (char)n);
    } else if (n <= 65535) {
        f += (char)(m | 126);
        f += (char)(n >> 8);
        f += (char)n;
    } else {
        f += (char)(m | 127);
        for (int i = 7; i >= 0; --i) f += (char)((unsigned long long)n >> (8 * i));
    }
    if (masked) {
        const unsigned char mask[4] = {(unsigned char)(key >> 24), (unsigned char)(key >> 16),
                                       (unsigned char)(key >> 8), (unsigned char)key};
        f.append((const char *)mask, 4);
        f.resize(f.size() + n);
        char *out = &f[f.size() - n];
        // Key bytes repeat every four payload bytes, so byte 5 uses mask[1].
        for (size_t i = 0; i < n; ++i) out[i] = (char)(payload[i] ^ mask[i & 3]);
    } else {
        f += payload;
    }
    return f;
}

std::string ws_frame(int opcode, const std::string &payload, bool masked, int fin) {
    return build_frame(opcode, payload, masked, fin, kFixedKey);
}

std::string ws_masked_frame(int opcode, const std::string &payload, uint32_t key) {
    return build_frame(opcode, payload, true, 1, key);
}

bool WsClient::connect(int port, int timeout_ms) {
    close();
    if (plat_net_startup() != 0) return false;
    sock = plat_tcp_socket();
    if (sock == PLAT_INVALID_SOCKET) {
        // close() skips an invalid socket, so the startup is undone here.
        plat_net_cleanup();
        return false;
    }
    if (plat_connect_loopback(sock, port) != 0) {
        close();
        return false;
    }
    plat_set_recv_timeout(sock, timeout_ms);
    return true;
}

// A send may take only part of the bytes, so it repeats from `off` until all are gone.
bool WsClient::send_raw(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        int n = plat_send(sock, bytes.data() + off, (int)(bytes.size() - off));
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

bool WsClient::handshake(std::string *response, const char *key) {
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:17814\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: ";
    req += key;
    req += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_raw(req)) return false;
    std::string got;
    char c;
    // Byte by byte, so nothing after the blank line is taken.
    while (got.size() < 4096 && (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (plat_recv(sock, &c, 1) != 1) return false;
        got += c;
    }
    if (response) *response = got;
    return got.compare(0, 12, "HTTP/1.1 101") == 0;
}

// TCP keeps no message boundaries: one receive may return less than a whole field.
static bool recv_exact(plat_socket s, char *dst, size_t n) {
    size_t have = 0;
    while (have < n) {
        int got = plat_recv(s, dst + have, (int)(n - have));
        if (got <= 0) return false;
        have += (size_t)got;
    }
    return true;
}

bool WsClient::send_frame(int opcode, const std::string &payload, bool masked) {
    return send_raw(ws_frame(opcode, payload, masked));
}

bool WsClient::recv_frame(int *opcode, std::string *payload) {
    unsigned char h[2];
    if (!recv_exact(sock, (char *)h, 2)) return false;
    unsigned long long n = h[1] & 0x7F;
    if (n == 126) {
        unsigned char e[2];
        if (!recv_exact(sock, (char *)e, 2)) return false;
        n = ((unsigned)e[0] << 8) | e[1];
    } else if (n == 127) {
        unsigned char e[8];
        if (!recv_exact(sock, (char *)e, 8)) return false;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | e[i];
    }
    // Bounds the allocation below, as the length comes from the peer; exactly 1048576 bytes still
    // pass. The refused payload stays unread, so the connection can't be used for further frames.
    if (n > (1u << 20)) return false;
    payload->assign((size_t)n, '\0');
    if (n && !recv_exact(sock, &(*payload)[0], (size_t)n)) return false;
    *opcode = h[0] & 0x0F;
    return true;
}

bool WsClient::sync() {
    static const std::string token = "sync";
    if (!send_frame(0x9, token)) return false;
    int op = 0;
    std::string p;
    // Frames ahead of the matching pong are dropped, texts included; ws_texts_until_pong keeps
    // those.
    while (recv_frame(&op, &p))
        if (op == 0xA && p == token) return true;
    return false;
}

bool WsClient::wait_closed() {
    char buf[256];
    for (;;) {
        int n = plat_recv(sock, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

// Repeated calls do nothing, which keeps one cleanup per successful startup.
void WsClient::close() {
    if (sock != PLAT_INVALID_SOCKET) {
        plat_close(sock);
        sock = PLAT_INVALID_SOCKET;
        plat_net_cleanup();
    }
}

bool ws_texts_until_pong(WsClient &c, std::vector<std::string> *texts) {
    static const std::string token = "until-pong";
    if (!c.send_frame(0x9, token)) return false;
    int op = 0;
    std::string p;
    // Texts are appended to what *texts already holds, and stay there on failure.
    while (c.recv_frame(&op, &p)) {
        if (op == 0xA && p == token) return true;
        if (op != 0x1) return false;
        texts->push_back(p);
    }
    return false;
}
