// The opening handshake: the request reader over bytes (ws_read_request),
// fed every prefix the receive sizes of the input make, against a reading
// of its own here; then the real server on the same stream, whose answer
// must be the one the verdict calls for: the 101 for the request's key and
// whatever follows read as frames, exactly the 403 for a refused origin, or
// nothing at all.
#include "websocket_handshake.h"
#include "ws_fuzz_common.h"

namespace {

const size_t kRequestMax = 4095; // request bytes the server keeps
const char kMarker[] = "Sec-WebSocket-Key: ";

// The end of the request's headers (just past the first blank line), if the
// blank line lies within the bytes the server keeps.
bool headers_end(const uint8_t *p, size_t n, size_t *end) {
    size_t limit = n < kRequestMax ? n : kRequestMax;
    for (size_t i = 0; i + 4 <= limit; ++i) {
        if (memcmp(p + i, "\r\n\r\n", 4) == 0) {
            *end = i + 4;
            return true;
        }
    }
    return false;
}

// The key the server must answer for: the text after the first marker up to
// its line end, searched like a C string (a NUL hides the rest).
bool key_of(const uint8_t *p, size_t end, std::string *key) {
    std::string headers((const char *)p, end);
    headers = headers.c_str();
    size_t at = headers.find(kMarker);
    if (at == std::string::npos) return false;
    size_t from = at + sizeof kMarker - 1;
    size_t eol = headers.find("\r\n", from);
    if (eol == std::string::npos || eol - from > 127) return false;
    *key = headers.substr(from, eol - from);
    return true;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The values of the header lines named Origin (any case, blanks allowed
// before the colon) before the blank line.
std::vector<std::string> origins_of(const uint8_t *p, size_t end) {
    std::vector<std::string> found;
    std::string headers((const char *)p, end - 4);
    size_t line = 0;
    while (line <= headers.size()) {
        size_t eol = headers.find("\r\n", line);
        if (eol == std::string::npos) eol = headers.size();
        std::string l = headers.substr(line, eol - line);
        size_t colon = l.find(':');
        if (colon != std::string::npos) {
            std::string name = l.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            for (char &c : name) c = (char)tolower((unsigned char)c);
            if (name == "origin") found.push_back(trim(l.substr(colon + 1)));
        }
        line = eol + 2;
    }
    return found;
}

bool all_of(const std::string &s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return !s.empty();
}

// The origins let through, written out case by case.
bool allowed(const std::string &o) {
    if (o.rfind("https://cfx-nui-", 0) == 0)
        return all_of(o.substr(16), [](char c) { return islower((unsigned char)c) || isdigit((unsigned char)c) || c == '-' || c == '_'; });
    if (o.rfind("nui://", 0) == 0) return all_of(o.substr(6), [](char c) { return c > ' ' && c < 0x7f; });
    for (const char *scheme : {"http://", "https://"})
        for (const char *host : {"localhost", "127.0.0.1"}) {
            const std::string base = std::string(scheme) + host;
            if (o == base) return true;
            if (o.rfind(base + ":", 0) != 0) continue;
            const std::string port = o.substr(base.size() + 1);
            if (port.empty() || port.size() > 5 || port[0] == '0' || !all_of(port, [](char c) { return isdigit((unsigned char)c) != 0; }))
                continue;
            if (atoi(port.c_str()) <= 65535) return true;
        }
    return false;
}

const char *name_of(ws_request_status s) {
    switch (s) {
    case ws_request_status::incomplete: return "incomplete";
    case ws_request_status::bad: return "bad";
    case ws_request_status::refused: return "refused";
    case ws_request_status::upgrade: return "upgrade";
    }
    return "?";
}

// The reader fed as the server's receives would feed it: every prefix at a
// chunk boundary is incomplete until the headers have ended, then the
// verdict is the whole stream's.
ws_request read_in_chunks(const uint8_t *stream, size_t n, const std::vector<uint8_t> &chunks) {
    const ws_request whole = ws_read_request((const char *)stream, (int)n);
    size_t got = 0;
    for (size_t i = 0; got < n && got < kRequestMax; ++i) {
        size_t step = chunks.empty() || chunks[i % chunks.size()] == 0 ? n : chunks[i % chunks.size()];
        got = got + step > n ? n : got + step;
        const ws_request r = ws_read_request((const char *)stream, (int)got);
        if (r.status == ws_request_status::incomplete) continue;
        if (r.status != whole.status || r.used != whole.used || strcmp(r.key, whole.key) != 0)
            wsfuzz::finding("the request reads otherwise when it comes in pieces");
        break;
    }
    return whole;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> chunks;
    const uint8_t *stream;
    size_t n;
    wsfuzz::split_input(data, size, &chunks, &stream, &n);

    // The reader against the reading here.
    const ws_request req = read_in_chunks(stream, n, chunks);
    size_t end = 0;
    ws_request_status want = ws_request_status::incomplete;
    std::string key;
    if (!headers_end(stream, n, &end)) {
        want = n >= kRequestMax ? ws_request_status::bad : ws_request_status::incomplete;
    } else {
        const std::vector<std::string> origins = origins_of(stream, end);
        if (origins.size() > 1 || (origins.size() == 1 && !allowed(origins[0])))
            want = ws_request_status::refused;
        else
            want = key_of(stream, end, &key) ? ws_request_status::upgrade : ws_request_status::bad;
        if ((int)end != req.used) wsfuzz::finding("the request's length is not up to its blank line");
    }
    if (req.status != want) {
        fprintf(stderr, "reader: %s, expected: %s\n", name_of(req.status), name_of(want));
        wsfuzz::finding("the request reader's verdict differs");
    }
    if (want == ws_request_status::upgrade && key != req.key) wsfuzz::finding("the request reader found another key");
    if (want == ws_request_status::refused) {
        char line[WS_LOG_LINE_MAX + 1];
        ws_describe_refusal(&req, line, (int)sizeof line);
        for (const char *c = line; *c; ++c)
            if (*c < 0x20 || *c > 0x7e) wsfuzz::finding("the refusal's log line carries a byte outside printable ASCII");
        if (strlen(line) > (size_t)WS_LOG_LINE_MAX) wsfuzz::finding("the refusal's log line is too long");
    }

    // The real server on the same stream.
    std::vector<std::string> messages;
    FakeResult r = wsfuzz::serve(stream, n, chunks, &messages);
    if (want == ws_request_status::refused) {
        if (r.sent != WS_FORBIDDEN_RESPONSE) wsfuzz::finding("a refused request was not answered with exactly the 403");
        if (!messages.empty()) wsfuzz::finding("a refused connection delivered messages");
        return 0;
    }
    if (want != ws_request_status::upgrade) {
        if (!r.sent.empty()) wsfuzz::finding("a request without a usable key was answered");
        if (!messages.empty()) wsfuzz::finding("a connection without a handshake delivered messages");
        return 0;
    }
    std::string response = wsfuzz::response_for_key(key);
    if (r.sent.compare(0, response.size(), response) != 0)
        wsfuzz::finding("the answer is not the 101 response for the request's key");
    wsfuzz::expect_frames(wsfuzz::read_frames(stream + end, n - end), messages, r.sent.substr(response.size()));
    return 0;
}
