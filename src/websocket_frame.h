// The frame code of the server, on plain bytes without a socket.
#ifndef QEM_WEBSOCKET_FRAME_H
#define QEM_WEBSOCKET_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "websocket.h"

// The first byte of a frame: FIN (last frame of a message), three reserved
// bits that are not looked at, and the opcode.
constexpr int WS_FIN_BIT = 0x80;
constexpr int WS_OPCODE_BITS = 0x0F;
constexpr int WS_OP_CONTINUATION = 0x0;
constexpr int WS_OP_TEXT = 0x1;
constexpr int WS_OP_BINARY = 0x2;
constexpr int WS_OP_CLOSE = 0x8; // opcodes from here on are control frames
constexpr int WS_OP_PING = 0x9;
constexpr int WS_OP_PONG = 0xA;

// The second byte: MASK (a 4-byte masking key follows the length) and the
// 7-bit length field, which holds a length of up to WS_LEN7_MAX itself or
// says which longer form follows.
constexpr int WS_MASK_BIT = 0x80;
constexpr int WS_LEN7_BITS = 0x7F;
constexpr int WS_LEN7_MAX = 125;
constexpr int WS_LEN_FORM_16 = 126;      // a 16-bit big-endian length follows
constexpr int WS_LEN16_MAX = UINT16_MAX; // the longest length of that form
constexpr int WS_LEN_FORM_64 = 127;      // a 64-bit big-endian length follows
constexpr int WS_MASK_KEY_BYTES = 4;
constexpr int WS_HEADER_MAX = 14; // 2 + 8 length bytes + 4 key bytes

// The most payload a pong or close reply carries.
constexpr int WS_CONTROL_PAYLOAD_MAX = WS_LEN7_MAX;

struct ws_frame_header {
    bool fin;                              // the last frame of a message
    int opcode;                            // WS_OP_*, or a reserved value
    bool masked;                           // the payload is masked with `mask`
    unsigned char mask[WS_MASK_KEY_BYTES]; // zero unless masked
    int payload_length;                    // 0 to WS_MAX_PAYLOAD
    int header_length;                     // 2 to WS_HEADER_MAX bytes
};

enum ws_header_status {
    WS_HEADER_OK,        // `header` holds the frame's header
    WS_HEADER_NEED_MORE, // `need` more bytes before the header can be read
    WS_HEADER_ERROR,     // the connection is to end; `reason` says why
};

struct ws_header_result {
    ws_header_status status;
    int need;
    const char *reason;
    ws_frame_header header;
};

// Reads a frame header from the first n bytes. A header is read only once
// it is there whole, masking key included; a length above WS_MAX_PAYLOAD
// is an error then, before any of the payload is needed.
ws_header_result ws_decode_header(const unsigned char *bytes, size_t n);

// A text message that arrives in fragments, put together in `text`, which
// the caller provides (WS_MAX_PAYLOAD + 1 bytes: the message and a NUL).
enum ws_assembly_state {
    WS_ASSEMBLY_IDLE,       // no fragmented message under way
    WS_ASSEMBLY_COLLECTING, // `length` bytes of a text message so far
    WS_ASSEMBLY_DROPPING,   // the message grew past the limit; its fragments are dropped
};

struct ws_assembly {
    unsigned char *text;
    int length;
    ws_assembly_state state;
};

// What the server does with a frame.
enum ws_action_kind {
    WS_ACT_NONE,    // nothing: the frame is dropped or kept for a later message
    WS_ACT_MESSAGE, // hand `data`, `length` bytes, to the message callback
    WS_ACT_PONG,    // answer with a pong carrying `data`, `length` bytes
    WS_ACT_CLOSE,   // answer with a close carrying `data`, `length` bytes, and end
};

struct ws_action {
    ws_action_kind kind;
    unsigned char *data;
    int length;
};

// One frame read from the front of the bytes received.
enum ws_step_status {
    WS_STEP_FRAME,     // a whole frame: `used` bytes taken, `action` to carry out
    WS_STEP_NEED_MORE, // `need` more bytes before the frame is whole
    WS_STEP_ERROR,     // the connection is to end; `reason` says why
};

struct ws_step {
    ws_step_status status;
    int used;
    int need;
    const char *reason;
    ws_action action;
};

// Reads the frame at the front of the n bytes (the header, then its
// payload), unmasks its payload in place and acts on it with the assembly:
// a message's data then lies either in `bytes` (a message in one frame) or
// in the assembly's text, and the byte after it may be used for a NUL (the
// caller keeps one writable byte after the n bytes). Nothing is changed
// while the frame is not whole.
ws_step ws_read_frame(unsigned char *bytes, int n, ws_assembly *assembly);

// The action for one whole frame whose payload is unmasked: controls are
// answered, text is delivered or collected, everything else dropped.
ws_action ws_take_frame(ws_assembly *assembly, const ws_frame_header *header, unsigned char *payload);

// Writes the header of an unmasked final text frame of `length` bytes
// (the server's frames): 2, 4 or 10 bytes.
int ws_text_header(unsigned char *head, uint64_t length);

#endif
