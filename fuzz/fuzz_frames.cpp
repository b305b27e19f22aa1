// The frame reader of the real server, after a standard handshake, fed
// frame streams that arrive in receive sizes taken from the input (the
// request and the first frame bytes may share a receive). Every text message
// must reach the callback whole, at most 65535 bytes and NUL-terminated; the
// replies are the pongs and the close echo due; the server thread always
// closes the connection and returns to accepting.
#include "ws_fuzz_common.h"

namespace {
const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:17814\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> chunks;
    const uint8_t *frames;
    size_t n;
    wsfuzz::split_input(data, size, &chunks, &frames, &n);
    std::vector<uint8_t> stream(kRequest.begin(), kRequest.end());
    stream.insert(stream.end(), frames, frames + n);

    std::vector<std::string> messages;
    FakeResult r = wsfuzz::serve(stream.data(), stream.size(), chunks, &messages);
    std::string response = wsfuzz::response_for_key("dGhlIHNhbXBsZSBub25jZQ==");
    if (r.sent.compare(0, response.size(), response) != 0) wsfuzz::finding("the standard request was not answered");
    wsfuzz::expect_frames(wsfuzz::read_frames(frames, n), messages, r.sent.substr(response.size()));
    return 0;
}
