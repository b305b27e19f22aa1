// The opening handshake of the real server, fed byte streams that arrive in
// receive sizes taken from the input. The answer must be exactly the one the
// request's key calls for (or nothing at all), and whatever follows the
// request is read as frames.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> chunks;
    const uint8_t *stream;
    size_t n;
    wsfuzz::split_input(data, size, &chunks, &stream, &n);
    std::vector<std::string> messages;
    FakeResult r = wsfuzz::serve(stream, n, chunks, &messages);

    size_t end = 0;
    std::string key;
    if (!headers_end(stream, n, &end) || !key_of(stream, end, &key)) {
        if (!r.sent.empty()) wsfuzz::finding("a request without a usable key was answered");
        if (!messages.empty()) wsfuzz::finding("a connection without a handshake delivered messages");
        return 0;
    }
    std::string response = wsfuzz::response_for_key(key);
    if (r.sent.compare(0, response.size(), response) != 0)
        wsfuzz::finding("the answer is not the 101 response for the request's key");
    wsfuzz::expect_frames(wsfuzz::read_frames(stream + end, n - end), messages,
                          r.sent.substr(response.size()));
    return 0;
}
