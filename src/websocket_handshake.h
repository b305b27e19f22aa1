// The opening handshake's request, read from bytes alone: whether it is all
// there, whose page sent it and which key it carries. No socket, no state.
#ifndef QEM_WEBSOCKET_HANDSHAKE_H
#define QEM_WEBSOCKET_HANDSHAKE_H

#include "websocket_sha1.h"

// Request bytes kept: a request whose headers do not end within them is not
// answered.
constexpr int WS_REQUEST_MAX = 4095;

// The answers: the upgrade (the accept value in place of %s) and the refusal
// of a page of another origin.
constexpr char WS_UPGRADE_RESPONSE_FORMAT[] = "HTTP/1.1 101 Switching Protocols\r\n"
                                              "Upgrade: websocket\r\n"
                                              "Connection: Upgrade\r\n"
                                              "Sec-WebSocket-Accept: %s\r\n\r\n";
constexpr char WS_FORBIDDEN_RESPONSE[] = "HTTP/1.1 403 Forbidden\r\n"
                                         "Content-Length: 0\r\n"
                                         "Connection: close\r\n\r\n";

enum class ws_request_status {
    incomplete, // the blank line that ends the headers has not come yet
    bad,        // no usable key, or headers longer than WS_REQUEST_MAX: no answer
    refused,    // sent by a page of an origin that is not let through: 403
    upgrade,    // answered with the 101 for `key`
};

struct ws_request {
    ws_request_status status;
    // Bytes of the request up to and with its blank line (refused, upgrade,
    // and bad when the headers ended); what follows is the first frame's.
    int used;
    // The key, NUL-terminated (upgrade only).
    char key[WS_KEY_MAX + 1];
    // A refused request's Origin value, as sent: a pointer into the bytes
    // given and its length; null when it carried two Origin headers.
    const char *origin;
    int origin_length;
};

// Reads the request at buf[0..len). The headers end at the first blank line
// ("\r\n\r\n"); until it has come within WS_REQUEST_MAX bytes the request is
// incomplete, and longer headers are bad. In the headers:
// - the key is the text after the first "Sec-WebSocket-Key: " (matched
//   exactly, letter case included, searched like a C string so that a NUL
//   hides the rest) up to its line end, at most WS_KEY_MAX bytes; without
//   one the request is bad;
// - a header named Origin (any letter case) whose value is not let through
//   (ws_origin_allowed), or two such headers, make it refused, whatever the
//   key. Without an Origin header the request is read as before the check.
// [any thread]
ws_request ws_read_request(const char *buf, int len);

// Whether a page of this origin, the Origin header's value without the
// blanks around it, may connect: the game's own pages (https://cfx-nui-NAME
// with NAME of letters, digits, '-' and '_'; nui://REST of visible ASCII)
// and local development (http or https, localhost or 127.0.0.1, with or
// without a port of 1 to 65535). Compared exactly: scheme and host in lower
// case as browsers send them, no path, no trailing slash. [any thread]
bool ws_origin_allowed(const char *value, int length);

// One line for the log about a refused request, NUL-terminated in out of
// `size` bytes: the origin's bytes with every byte outside printable ASCII,
// and the quote and backslash, written as \xNN, cut with "..." to stay
// within the line (below 64 bytes, a line without the origin). [any thread]
void ws_describe_refusal(const ws_request *request, char *out, int size);

#endif
