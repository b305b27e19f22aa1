// The frame code, over plain bytes: no socket, no lock, no state but the
// caller's assembly.
// - A header is read only once it is there whole; a length above
//   WS_MAX_PAYLOAD ends the connection before any payload is needed.
// - Nothing is changed while a frame is not whole.
#include "websocket_frame.h"

#include <string.h>

int ws_text_header(unsigned char *head, uint64_t length) {
    head[0] = WS_FIN_BIT | WS_OP_TEXT;
    if (length <= WS_LEN7_MAX) {
        head[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= WS_LEN16_MAX) {
        head[1] = WS_LEN_FORM_16;
        head[2] = static_cast<unsigned char>(length >> 8);
        head[3] = static_cast<unsigned char>(length);
        return 4;
    }
    head[1] = WS_LEN_FORM_64;
    head[2] = head[3] = head[4] = head[5] = 0;
    head[6] = static_cast<unsigned char>(length >> 24);
    head[7] = static_cast<unsigned char>(length >> 16);
    head[8] = static_cast<unsigned char>(length >> 8);
    head[9] = static_cast<unsigned char>(length);
    return 10;
}

static const char WS_REASON_TOO_LONG[] = "payload longer than 65535 bytes";

ws_header_result ws_decode_header(const unsigned char *bytes, size_t n) {
    ws_header_result r;
    memset(&r, 0, sizeof r);
    if (n < 2) {
        r.status = WS_HEADER_NEED_MORE;
        r.need = static_cast<int>(2 - n);
        return r;
    }
    const int len7 = bytes[1] & WS_LEN7_BITS;
    const bool masked = (bytes[1] & WS_MASK_BIT) != 0;
    int header_length = 2;
    if (len7 == WS_LEN_FORM_16) header_length += 2;
    if (len7 == WS_LEN_FORM_64) header_length += 8;
    const int key_at = header_length;
    if (masked) header_length += WS_MASK_KEY_BYTES;
    if (n < static_cast<size_t>(header_length)) {
        r.status = WS_HEADER_NEED_MORE;
        r.need = header_length - static_cast<int>(n);
        return r;
    }
    uint64_t length = static_cast<uint64_t>(len7);
    if (len7 == WS_LEN_FORM_16) {
        length = (static_cast<uint64_t>(bytes[2]) << 8) | bytes[3];
    } else if (len7 == WS_LEN_FORM_64) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
    }
    if (length > WS_MAX_PAYLOAD) {
        r.status = WS_HEADER_ERROR;
        r.reason = WS_REASON_TOO_LONG;
        return r;
    }
    r.status = WS_HEADER_OK;
    r.header.fin = (bytes[0] & WS_FIN_BIT) != 0;
    r.header.opcode = bytes[0] & WS_OPCODE_BITS;
    r.header.masked = masked;
    if (masked) memcpy(r.header.mask, bytes + key_at, WS_MASK_KEY_BYTES);
    r.header.payload_length = static_cast<int>(length);
    r.header.header_length = header_length;
    return r;
}

// Byte i of the payload XOR key byte (i mod 4), eight bytes at a time.
static void ws_unmask(unsigned char *p, int n, const unsigned char key[4]) {
    const unsigned char key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    uint64_t k;
    memcpy(&k, key8, sizeof k);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof w);
        w ^= k;
        memcpy(p + i, &w, sizeof w);
    }
    for (; i < n; ++i) p[i] ^= key[i & 3];
}

static ws_action ws_act(ws_action_kind kind, unsigned char *data, int length) {
    ws_action a = {kind, data, length};
    return a;
}

// Fragments: a text frame without FIN starts a message and continuations
// add to it until one with FIN ends it; control frames may come between
// them and are answered as usual. A message that grows past WS_MAX_PAYLOAD
// is dropped whole, with the fragments still to come. A continuation with
// no message under way is dropped, as is a binary message; a new data frame
// while a text message is under way drops the unfinished one and is taken
// on its own. An empty message calls nothing.
ws_action ws_take_frame(ws_assembly *as, const ws_frame_header *h, unsigned char *payload) {
    const int n = h->payload_length;
    switch (h->opcode) {
    case WS_OP_PING: // the pong carries the ping's payload (an empty pong for one out of bounds)
        return ws_act(WS_ACT_PONG, payload, n <= WS_CONTROL_PAYLOAD_MAX ? n : 0);
    case WS_OP_CLOSE: // echo the status code, then end the connection
        return ws_act(WS_ACT_CLOSE, payload, n >= 2 ? 2 : 0);
    case WS_OP_TEXT:
        as->state = WS_ASSEMBLY_IDLE; // an unfinished message is dropped
        if (h->fin) return n > 0 ? ws_act(WS_ACT_MESSAGE, payload, n) : ws_act(WS_ACT_NONE, nullptr, 0);
        memcpy(as->text, payload, static_cast<size_t>(n));
        as->length = n;
        as->state = WS_ASSEMBLY_COLLECTING;
        return ws_act(WS_ACT_NONE, nullptr, 0);
    case WS_OP_CONTINUATION: {
        if (as->state == WS_ASSEMBLY_IDLE) return ws_act(WS_ACT_NONE, nullptr, 0); // no message under way
        if (as->state == WS_ASSEMBLY_COLLECTING && n > WS_MAX_PAYLOAD - as->length) as->state = WS_ASSEMBLY_DROPPING;
        if (as->state == WS_ASSEMBLY_COLLECTING) {
            memcpy(as->text + as->length, payload, static_cast<size_t>(n));
            as->length += n;
        }
        if (!h->fin) return ws_act(WS_ACT_NONE, nullptr, 0);
        const bool whole = as->state == WS_ASSEMBLY_COLLECTING && as->length > 0;
        as->state = WS_ASSEMBLY_IDLE;
        return whole ? ws_act(WS_ACT_MESSAGE, as->text, as->length) : ws_act(WS_ACT_NONE, nullptr, 0);
    }
    default:
        // Binary and the reserved data opcodes start a message of their own.
        if (h->opcode < WS_OP_CLOSE) as->state = WS_ASSEMBLY_IDLE;
        return ws_act(WS_ACT_NONE, nullptr, 0); // pong and reserved controls: dropped
    }
}

ws_step ws_read_frame(unsigned char *bytes, int n, ws_assembly *as) {
    ws_step st;
    memset(&st, 0, sizeof st);
    ws_header_result hr = ws_decode_header(bytes, static_cast<size_t>(n));
    if (hr.status == WS_HEADER_NEED_MORE) {
        st.status = WS_STEP_NEED_MORE;
        st.need = hr.need;
        return st;
    }
    if (hr.status == WS_HEADER_ERROR) {
        st.status = WS_STEP_ERROR;
        st.reason = hr.reason;
        return st;
    }
    const ws_frame_header *h = &hr.header;
    const int total = h->header_length + h->payload_length;
    if (n < total) {
        st.status = WS_STEP_NEED_MORE;
        st.need = total - n;
        return st;
    }
    unsigned char *payload = bytes + h->header_length;
    if (h->masked) ws_unmask(payload, h->payload_length, h->mask);
    st.status = WS_STEP_FRAME;
    st.used = total;
    st.action = ws_take_frame(as, h, payload);
    return st;
}
