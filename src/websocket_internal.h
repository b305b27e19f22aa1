// Pieces of the handshake that the tests check on their own.
#ifndef QEM_WEBSOCKET_INTERNAL_H
#define QEM_WEBSOCKET_INTERNAL_H

#include <stddef.h>

// SHA-1 of n bytes (n at most 163, three 64-byte blocks: the key and the
// GUID) into 20 bytes. 0, or -1 when the work block could not be allocated.
int ws_sha1(const unsigned char *data, size_t n, unsigned char digest[20]);

// Standard base64 with '=' padding; out holds 4 * ((n + 2) / 3) + 1 bytes.
void ws_base64(const unsigned char *in, size_t n, char *out);

// The Sec-WebSocket-Accept value of a key (at most 127 bytes): 28
// characters and a NUL. 0, or -1 when the key is too long or SHA-1 failed.
int ws_accept_value(const char *key, char out[29]);

#endif
