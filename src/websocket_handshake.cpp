// The upgrade request read from bytes: the end of its headers, the key and
// the Origin check.
#include "websocket_handshake.h"

#include <stdio.h>
#include <string.h>

namespace {

const char KEY_MARKER[] = "Sec-WebSocket-Key: ";
const char ORIGIN_NAME[] = "origin";

// Byte search that, unlike strstr, does not stop at a NUL. -1 when absent.
int find_bytes(const char *buf, int from, int to, const char *pat, int patlen) {
    for (int i = from; i + patlen <= to; ++i)
        if (memcmp(buf + i, pat, static_cast<size_t>(patlen)) == 0) return i;
    return -1;
}

bool starts_with(const char *value, int length, const char *prefix, int *rest) {
    const int n = static_cast<int>(strlen(prefix));
    if (length < n || memcmp(value, prefix, static_cast<size_t>(n)) != 0) return false;
    *rest = n;
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A port as browsers write it: 1 to 65535, no leading zero.
bool is_port(const char *p, int n) {
    if (n < 1 || n > 5 || p[0] == '0') return false;
    long v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    return v <= 65535;
}

// The key after the first marker in the headers [0, end), searched like a C
// string. False without a key line or with a key over WS_KEY_MAX bytes.
bool find_key(const char *buf, int end, char *key) {
    const int text_end = static_cast<int>(strnlen(buf, static_cast<size_t>(end))); // a NUL hides the rest
    const int marker_len = static_cast<int>(sizeof KEY_MARKER) - 1;
    const int mark = find_bytes(buf, 0, text_end, KEY_MARKER, marker_len);
    if (mark < 0) return false;
    const int from = mark + marker_len;
    const int eol = find_bytes(buf, from, text_end, "\r\n", 2);
    if (eol < 0 || eol - from > static_cast<int>(WS_KEY_MAX)) return false;
    memcpy(key, buf + from, static_cast<size_t>(eol - from));
    key[eol - from] = '\0';
    return true;
}

// The Origin headers among the lines of [0, end): how many, and the value of
// the last one without the blanks around it. Every line counts, whatever
// bytes it holds, so no NUL or odd line hides an Origin.
int find_origins(const char *buf, int end, const char **value, int *value_len) {
    const int name_len = static_cast<int>(sizeof ORIGIN_NAME) - 1;
    int count = 0;
    for (int line = 0; line < end;) {
        int eol = find_bytes(buf, line, end, "\r\n", 2);
        if (eol < 0) eol = end;
        int i = 0;
        while (i < name_len && line + i < eol && lower(buf[line + i]) == ORIGIN_NAME[i]) ++i;
        if (i == name_len) {
            int at = line + name_len;
            while (at < eol && is_blank(buf[at])) ++at; // "Origin :" is no less an Origin
            if (at < eol && buf[at] == ':') {
                int from = at + 1, to = eol;
                while (from < to && is_blank(buf[from])) ++from;
                while (to > from && is_blank(buf[to - 1])) --to;
                ++count;
                *value = buf + from;
                *value_len = to - from;
            }
        }
        line = eol + 2;
    }
    return count;
}

} // namespace

bool ws_origin_allowed(const char *value, int length) {
    int at = 0;
    if (starts_with(value, length, "https://cfx-nui-", &at)) {
        if (at == length) return false;
        for (int i = at; i < length; ++i) {
            const char c = value[i];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false; // a dot or a colon would make it another host
        }
        return true;
    }
    if (starts_with(value, length, "nui://", &at)) {
        if (at == length) return false;
        for (int i = at; i < length; ++i)
            if (value[i] < 0x21 || value[i] > 0x7e) return false;
        return true;
    }
    if (!starts_with(value, length, "http://", &at) && !starts_with(value, length, "https://", &at)) return false;
    const char *host = value + at;
    const int rest = length - at;
    static const char *const hosts[] = {"localhost", "127.0.0.1"};
    for (const char *name : hosts) {
        const int n = static_cast<int>(strlen(name));
        if (rest < n || memcmp(host, name, static_cast<size_t>(n)) != 0) continue;
        if (rest == n) return true;
        if (host[n] == ':' && is_port(host + n + 1, rest - n - 1)) return true;
    }
    return false;
}

ws_request ws_read_request(const char *buf, int len) {
    ws_request r;
    r.status = ws_request_status::incomplete;
    r.used = 0;
    r.key[0] = '\0';
    r.origin = nullptr;
    r.origin_length = 0;

    const int kept = len < WS_REQUEST_MAX ? len : WS_REQUEST_MAX;
    const int blank = find_bytes(buf, 0, kept, "\r\n\r\n", 4);
    if (blank < 0) {
        if (len >= WS_REQUEST_MAX) r.status = ws_request_status::bad;
        return r;
    }
    const int end = blank + 4;
    r.used = end;

    const char *origin = nullptr;
    int origin_len = 0;
    const int origins = find_origins(buf, blank, &origin, &origin_len);
    if (origins > 1 || (origins == 1 && !ws_origin_allowed(origin, origin_len))) {
        r.status = ws_request_status::refused;
        if (origins == 1) {
            r.origin = origin;
            r.origin_length = origin_len;
        }
        return r;
    }
    r.status = find_key(buf, end, r.key) ? ws_request_status::upgrade : ws_request_status::bad;
    if (r.status == ws_request_status::bad) r.key[0] = '\0';
    return r;
}

void ws_describe_refusal(const ws_request *request, char *out, int size) {
    if (size <= 0) return;
    if (size < 64) { // no room for an origin
        snprintf(out, static_cast<size_t>(size), "Verbindung abgelehnt");
        return;
    }
    if (request->origin == nullptr) {
        snprintf(out, static_cast<size_t>(size), "Verbindung abgelehnt: mehr als ein Origin-Header");
        return;
    }
    static const char head[] = "Verbindung abgelehnt: Origin \"";
    static const char tail[] = "\" ist nicht erlaubt";
    static const char cut[] = "...";
    int at = snprintf(out, static_cast<size_t>(size), "%s", head);
    // Room for the longest escape, the cut mark, the tail and the NUL.
    const int limit = size - 4 - static_cast<int>(sizeof cut - 1) - static_cast<int>(sizeof tail - 1) - 1;
    int i = 0;
    for (; i < request->origin_length; ++i) {
        const unsigned char c = static_cast<unsigned char>(request->origin[i]);
        const bool plain = c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
        if (at + (plain ? 1 : 4) > limit) break;
        if (plain)
            out[at++] = static_cast<char>(c);
        else
            at += snprintf(out + at, 5, "\\x%02X", c);
    }
    if (i < request->origin_length) at += snprintf(out + at, static_cast<size_t>(size - at), "%s", cut);
    snprintf(out + at, static_cast<size_t>(size - at), "%s", tail);
}
