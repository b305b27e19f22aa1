// The opening handshake's digest: SHA-1, base64 and the accept value, on
// caller-owned buffers only.
#ifndef QEM_WEBSOCKET_SHA1_H
#define QEM_WEBSOCKET_SHA1_H

#include <stddef.h>

// The longest Sec-WebSocket-Key taken, in bytes.
constexpr size_t WS_KEY_MAX = 127;
// A SHA-1 digest, and its base64 form with the NUL after it.
constexpr size_t WS_SHA1_BYTES = 20;
constexpr size_t WS_ACCEPT_CHARS = 28;

// SHA-1 of n bytes into 20 bytes. Any length; works on the stack. [any thread]
void ws_sha1(const unsigned char *data, size_t n, unsigned char digest[WS_SHA1_BYTES]);

// Standard base64 with '=' padding; out holds 4 * ((n + 2) / 3) + 1 bytes.
// [any thread]
void ws_base64(const unsigned char *in, size_t n, char *out);

// The Sec-WebSocket-Accept value of a NUL-terminated key of at most
// WS_KEY_MAX bytes: 28 characters and a NUL. 0, or -1 when the key is too
// long (out untouched). [any thread]
int ws_accept_value(const char *key, char out[WS_ACCEPT_CHARS + 1]);

#endif
