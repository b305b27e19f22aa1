// A small WebSocket client over the platform's sockets, for the hosts and
// tests that play the game client: raw bytes, masked or unmasked frames,
// bounded waits.
#ifndef QEM_HOSTKIT_WS_CLIENT_H
#define QEM_HOSTKIT_WS_CLIENT_H

#include "platform/platform.h"

#include <stdint.h>

#include <string>
#include <vector>

// The example key of the WebSocket RFC and the accept value it must give.
extern const char *const kRfcKey;
extern const char *const kRfcAccept;

struct WsClient {
    plat_socket sock = PLAT_INVALID_SOCKET;

    // Connects to 127.0.0.1:port with a receive time-out. false on failure.
    bool connect(int port, int timeout_ms = 5000);
    // Sends a standard upgrade request and reads the answer up to its blank
    // line into *response. false when the server closed or did not answer.
    bool handshake(std::string *response = nullptr, const char *key = kRfcKey);
    bool send_raw(const std::string &bytes);
    // One frame; masked with a fixed key unless `masked` is false.
    bool send_frame(int opcode, const std::string &payload, bool masked = true);
    bool send_text(const std::string &text) { return send_frame(0x1, text); }
    // Reads one frame from the server. false on time-out or close.
    bool recv_frame(int *opcode, std::string *payload);
    // Sends a ping and waits for its pong: every frame sent before has then
    // been handled by the server thread.
    bool sync();
    // Reads until the server closes (true) or the time-out ends (false).
    bool wait_closed();
    void close();
    ~WsClient() { close(); }
};

// Builds a frame as the wire carries it; a masked one with a fixed key.
std::string ws_frame(int opcode, const std::string &payload, bool masked, int fin = 1);
// A final frame masked with `key` (its bytes most significant first), as a
// browser masks each frame with a key of its own.
std::string ws_masked_frame(int opcode, const std::string &payload, uint32_t key);

// Sends a ping and collects the text frames that arrive before its pong: on
// a connection that said hello, what the plug-in had queued before it read
// the ping. false on time-out, close or a frame of another kind.
bool ws_texts_until_pong(WsClient &c, std::vector<std::string> *texts);

#endif
