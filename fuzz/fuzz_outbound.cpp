// The server's output path, after a standard handshake: the input's frames
// are read by the real server, and each text message the callback gets is
// also a command to the output queue, carried out on the server thread:
//
//   S<state>  ws_server_subscribe with <state>
//   E<n>      ws_server_post_event of 4 * n events {"e":K}, K counting up
//   T<state>  ws_server_post_state with <state>
//
// anything else is a message like any other. Receives and sends take the
// input's chunk plan (slow reads, sockets not ready, short sends). What the
// server writes must be the handshake's answer and then whole frames (the
// last one may be cut off by the connection's end): pongs and the close
// echo, and, only after the first subscribe, events in the
// order posted with none twice and states that are a posted state, with
// ,"dropped":N when events gave way, never more than were posted.
#include "ws_fuzz_common.h"

#include <set>

namespace {

const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:17814\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

// What the commands did, written on the server thread and read once the
// connection has ended.
struct Posted {
    bool subscribed = false;
    long long events = 0;          // events posted while subscribed
    std::set<std::string> states;  // every state posted or subscribed with
};
Posted g_posted;

bool valid_state(const std::string &s) { return s.size() >= 2 && s.size() <= WS_POST_MAX && s.back() == '}'; }

// An event as posted: {"e":K}.
bool is_event(const std::string &t) {
    if (t.size() < 7 || t.compare(0, 5, "{\"e\":") != 0 || t.back() != '}') return false;
    for (size_t i = 5; i + 1 < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

void on_command(const char *text, int length, unsigned connection) {
    wsfuzz::on_message(text, length, connection);
    std::string arg(text + 1, (size_t)length - 1);
    if ((text[0] == 'S' || text[0] == 'T') && arg.compare(0, 5, "{\"e\":") == 0) return; // not told from an event
    switch (text[0]) {
    case 'S': {
        int r = ws_server_subscribe(arg.data(), (int)arg.size());
        if ((r == 0) != valid_state(arg)) wsfuzz::finding("subscribe refused a good state or took a bad one");
        if (r == 0) {
            g_posted.subscribed = true;
            g_posted.states.insert(arg);
        }
        break;
    }
    case 'E': {
        int n = arg.empty() ? 1 : 4 * (unsigned char)arg[0];
        for (int i = 0; i < n; ++i) {
            char e[32];
            int len = snprintf(e, sizeof e, "{\"e\":%lld}", g_posted.events + 1);
            int r = ws_server_post_event(e, len);
            if ((r == 0) != g_posted.subscribed) wsfuzz::finding("an event queued without hello or refused after it");
            if (r == 0) ++g_posted.events;
        }
        break;
    }
    case 'T': {
        int r = ws_server_post_state(arg.data(), (int)arg.size());
        if ((r == 0) != (g_posted.subscribed && valid_state(arg)))
            wsfuzz::finding("a state queued without hello, or a good one refused");
        if (r == 0) g_posted.states.insert(arg);
        break;
    }
    default:
        break;
    }
}

// A state as written: a posted one, or one with ,"dropped":N before its
// closing brace (with no comma when the object was empty). The count, or -1
// when it is neither.
long long state_dropped(const std::string &text) {
    if (g_posted.states.count(text)) return 0;
    size_t at = text.rfind("\"dropped\":");
    if (at == std::string::npos || text.back() != '}') return -1;
    std::string head = text.substr(0, at);
    const bool comma = !head.empty() && head.back() == ',';
    if (comma) head.pop_back();
    const size_t last = head.find_last_not_of(" \t\r\n");
    const bool empty = last != std::string::npos && head[last] == '{';
    if (comma == empty || !g_posted.states.count(head + "}")) return -1;
    long long n = 0;
    for (size_t i = at + 10; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
        if (n > 1000000000) return -1;
    }
    return n > 0 ? n : -1;
}

void check_output(const std::string &out) {
    size_t pos = 0;
    long long last_event = 0, received = 0, dropped = 0;
    bool subscribed_seen = false;
    while (pos < out.size()) {
        if (out.size() - pos < 2) return; // cut off by the connection's end
        const unsigned char b0 = (unsigned char)out[pos], b1 = (unsigned char)out[pos + 1];
        if (b1 & 0x80) wsfuzz::finding("the server masked a frame");
        size_t head = 2, len = b1 & 0x7F;
        if (len == 126) {
            if (out.size() - pos < 4) return;
            len = ((size_t)(unsigned char)out[pos + 2] << 8) | (unsigned char)out[pos + 3];
            head = 4;
        } else if (len == 127) {
            if (out.size() - pos < 10) return;
            len = 0;
            for (size_t i = 0; i < 8; ++i) len = (len << 8) | (unsigned char)out[pos + 2 + i];
            head = 10;
        }
        if (out.size() - pos - head < len) return;
        const std::string payload = out.substr(pos + head, len);
        pos += head + len;
        if (b0 == 0x8A || b0 == 0x88) continue;
        if (b0 != 0x81) wsfuzz::finding("the server wrote a frame other than text, pong or close");
        long long d;
        if (is_event(payload)) {
            if (!subscribed_seen) wsfuzz::finding("an event before the state of hello");
            long long k = atoll(payload.c_str() + 5);
            if (k <= last_event) wsfuzz::finding("events out of the order posted, or one twice");
            last_event = k;
            ++received;
        } else if ((d = state_dropped(payload)) >= 0) {
            subscribed_seen = true;
            dropped += d;
        } else {
            wsfuzz::finding("a frame that is neither an event posted nor a state posted");
        }
    }
    if (received + dropped > g_posted.events) wsfuzz::finding("more events received and dropped than posted");
}

bool g_started = false;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_started) {
        fake_set_send_limits(true);
        if (ws_server_start(17814, {on_command, wsfuzz::on_connection_end}) != 0) wsfuzz::finding("ws_server_start failed on the fake platform");
        g_started = true;
    }
    std::vector<uint8_t> chunks;
    const uint8_t *frames;
    size_t n;
    wsfuzz::split_input(data, size, &chunks, &frames, &n);
    std::vector<uint8_t> stream(kRequest.begin(), kRequest.end());
    stream.insert(stream.end(), frames, frames + n);

    g_posted = Posted();
    {
        std::lock_guard<std::mutex> l(wsfuzz::delivered_lock());
        wsfuzz::delivered().clear();
    }
    FakeResult r = fake_serve(stream.data(), stream.size(), chunks, wsfuzz::kServeTimeoutMs);
    if (r.closes != 1) wsfuzz::finding("the connection was not closed exactly once");
    if (r.used_after_close) wsfuzz::finding("the socket was used after its close");
    std::string response = wsfuzz::response_for_key("dGhlIHNhbXBsZSBub25jZQ==");
    if (r.sent.compare(0, response.size(), response) != 0) wsfuzz::finding("the standard request was not answered");
    check_output(r.sent.substr(response.size()));
    return 0;
}
