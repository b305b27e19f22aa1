// The upgrade request read from bytes: every verdict, every split of the
// request across receives, the origins let through and refused, and the
// log line about a refusal.
#include "websocket_handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string request(const std::string &extra, const std::string &key_line = "Sec-WebSocket-Key: " + kKey + "\r\n") {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:17814\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key_line +
           extra + "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::string with_origin(const std::string &origin) { return request("Origin: " + origin + "\r\n"); }

const char *name_of(ws_request_status s) {
    switch (s) {
    case ws_request_status::incomplete: return "incomplete";
    case ws_request_status::bad: return "bad";
    case ws_request_status::refused: return "refused";
    case ws_request_status::upgrade: return "upgrade";
    }
    return "?";
}

ws_request read(const std::string &bytes) { return ws_read_request(bytes.data(), (int)bytes.size()); }

// Fed as a receive loop would (each prefix the bytes that have come so
// far), a request is incomplete until its blank line is in, and then reads
// as when it came whole: split anywhere, the verdict does not change.
void expect_every_split(const std::string &bytes, const ws_request &whole) {
    for (size_t n = 0; n < bytes.size(); ++n) {
        const ws_request r = ws_read_request(bytes.data(), (int)n);
        if (r.status != ws_request_status::incomplete) {
            EXPECT_EQ(name_of(r.status), name_of(whole.status)) << "after " << n << " bytes";
            EXPECT_EQ(r.used, whole.used) << "after " << n << " bytes";
            EXPECT_STREQ(r.key, whole.key) << "after " << n << " bytes";
            return;
        }
    }
}

TEST(RequestBytes, VerdictsForRequestsWithoutOrigin) {
    struct Row {
        const char *name;
        std::string bytes;
        ws_request_status status;
        std::string key; // for an upgrade
    } rows[] = {
        {"standard request", request(""), ws_request_status::upgrade, kKey},
        {"not all there yet", request("").substr(0, 40), ws_request_status::incomplete, ""},
        {"header name in lower case", request("", "sec-websocket-key: " + kKey + "\r\n"), ws_request_status::bad, ""},
        {"no blank after the colon", request("", "Sec-WebSocket-Key:" + kKey + "\r\n"), ws_request_status::bad, ""},
        {"two blanks after the colon", request("", "Sec-WebSocket-Key:  " + kKey + "\r\n"), ws_request_status::upgrade, " " + kKey},
        {"blanks before the line end", request("", "Sec-WebSocket-Key: " + kKey + "  \r\n"), ws_request_status::upgrade, kKey + "  "},
        {"empty key", request("", "Sec-WebSocket-Key: \r\n"), ws_request_status::upgrade, ""},
        {"key of 127 bytes", request("", "Sec-WebSocket-Key: " + std::string(127, 'k') + "\r\n"), ws_request_status::upgrade, std::string(127, 'k')},
        {"key of 128 bytes", request("", "Sec-WebSocket-Key: " + std::string(128, 'k') + "\r\n"), ws_request_status::bad, ""},
        {"first marker counts, inside another header",
         request("", "X-Note: Sec-WebSocket-Key: abc\r\nSec-WebSocket-Key: " + kKey + "\r\n"), ws_request_status::upgrade, "abc"},
        {"NUL before the key hides it", request("", std::string("X-Nul: a\0b\r\n", 12) + "Sec-WebSocket-Key: " + kKey + "\r\n"),
         ws_request_status::bad, ""},
        {"any method, no upgrade headers", "POST /x HTTP/1.0\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n", ws_request_status::upgrade, kKey},
        {"no key at all", request("", ""), ws_request_status::bad, ""},
        {"key only after the blank line", "GET / HTTP/1.1\r\n\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n", ws_request_status::bad, ""},
        {"headers longer than 4095 bytes", request("X-Fill: " + std::string(4096, 'f') + "\r\n"), ws_request_status::bad, ""},
        {"4095 bytes without their end", std::string(4095, 'x'), ws_request_status::bad, ""},
        {"4094 bytes without their end", std::string(4094, 'x'), ws_request_status::incomplete, ""},
        // Headers that name an origin in other ways are none.
        {"X-Origin is another header", request("X-Origin: https://attacker.example\r\n"), ws_request_status::upgrade, kKey},
        {"Origins is another header", request("Origins: https://attacker.example\r\n"), ws_request_status::upgrade, kKey},
        {"Sec-Fetch-Site says nothing", request("Sec-Fetch-Site: cross-site\r\n"), ws_request_status::upgrade, kKey},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const ws_request got = read(r.bytes);
        EXPECT_EQ(name_of(got.status), name_of(r.status));
        if (r.status == ws_request_status::upgrade) {
            EXPECT_EQ(std::string(got.key), r.key);
            expect_every_split(r.bytes, got);
        }
    }
}

TEST(RequestBytes, BytesAfterTheRequestAreNotUsed) {
    const std::string req = request("");
    for (const std::string &after : {std::string(""), std::string("\x81\x03" "abc", 5), std::string(5000, 'z')}) {
        const std::string bytes = req + after;
        const ws_request r = read(bytes);
        EXPECT_EQ(name_of(r.status), "upgrade");
        EXPECT_EQ(r.used, (int)req.size()) << after.size() << " bytes after";
        expect_every_split(bytes, r);
    }
    // A refused request uses its bytes just the same.
    const std::string refused = with_origin("https://attacker.example");
    const ws_request r = read(refused + std::string("\x81\x00", 2));
    EXPECT_EQ(name_of(r.status), "refused");
    EXPECT_EQ(r.used, (int)refused.size());
}

TEST(RequestBytes, OriginsLetThroughAndRefused) {
    struct Row {
        std::string origin;
        bool allowed;
    } rows[] = {
        // The game's own pages.
        {"https://cfx-nui-qem-voice", true},
        {"https://cfx-nui-my_resource2", true},
        {"nui://game", true},
        {"nui://qem-voice/html/index.html", true},
        // Local development.
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"https://localhost", true},
        {"https://localhost:8443", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:17814", true},
        {"https://127.0.0.1:1", true},
        {"http://127.0.0.1:65535", true},
        // Everything else.
        {"https://attacker.example", false},
        {"null", false},
        {"", false},
        {"http://localhost.attacker.example", false},
        {"http://127.0.0.1.nip.example", false},
        {"http://localhost@attacker.example", false},
        {"http://attacker.example@localhost", false},
        {"http://user:pass@127.0.0.1", false},
        {"http://localhost:", false},
        {"http://localhost:0", false},
        {"http://localhost:65536", false},
        {"http://localhost:080", false},
        {"http://localhost:123456", false},
        {"http://localhost:80x", false},
        {"http://localhost/", false},
        {"http://localhost/path", false},
        {"http://127.0.0.2", false},
        {"http://127.1", false},
        {"http://[::1]:3000", false},
        {"http://LOCALHOST", false},
        {"HTTP://localhost", false},
        {"ws://localhost", false},
        {"file://", false},
        {"localhost", false},
        {"https://cfx-nui-", false},
        {"https://cfx-nui-x.attacker.example", false},
        {"https://cfx-nui-x:443", false},
        {"https://cfx-nui-Upper", false},
        {"http://cfx-nui-qem-voice", false},
        {"https://cfx-nui-x/", false},
        {"https://xcfx-nui-x", false},
        {"nui://", false},
        {"nui://a b", false},
        {"NUI://game", false},
        {std::string("http://localhost\0.attacker.example", 34), false},
        {"http://localhost\t", true}, // the blanks around a value are not part of it
        {"  http://localhost", true},
        {"http://local host", false},
        {"chrome-extension://abcdef", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("Origin: " + r.origin);
        const std::string bytes = with_origin(r.origin);
        const ws_request got = read(bytes);
        EXPECT_EQ(name_of(got.status), r.allowed ? "upgrade" : "refused");
        if (r.allowed) {
            EXPECT_EQ(std::string(got.key), kKey);
        }
        expect_every_split(bytes, got);
    }
}

TEST(RequestBytes, OriginHeaderForms) {
    struct Row {
        const char *name;
        std::string bytes;
        ws_request_status status;
    } rows[] = {
        {"name in lower case", request("origin: https://attacker.example\r\n"), ws_request_status::refused},
        {"name in upper case", request("ORIGIN: https://attacker.example\r\n"), ws_request_status::refused},
        {"blank before the colon", request("Origin : https://attacker.example\r\n"), ws_request_status::refused},
        {"no blank after the colon", request("Origin:https://attacker.example\r\n"), ws_request_status::refused},
        {"name in lower case, allowed", request("origin: https://cfx-nui-qem\r\n"), ws_request_status::upgrade},
        {"no blank after the colon, allowed", request("Origin:http://localhost\r\n"), ws_request_status::upgrade},
        {"two Origin headers, both allowed", request("Origin: nui://game\r\nOrigin: nui://game\r\n"), ws_request_status::refused},
        {"two Origin headers, one refused", request("Origin: nui://game\r\nOrigin: null\r\n"), ws_request_status::refused},
        {"Origin as the last header", "GET / HTTP/1.1\r\nSec-WebSocket-Key: " + kKey + "\r\nOrigin: null\r\n\r\n", ws_request_status::refused},
        {"Origin before the key", "GET / HTTP/1.1\r\nOrigin: https://cfx-nui-a\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         ws_request_status::upgrade},
        {"Origin behind a NUL", request(std::string("X-Nul: \0\r\nOrigin: null\r\n", 24)), ws_request_status::refused},
        {"empty value", request("Origin:\r\n"), ws_request_status::refused},
        {"refused origin and no key", request("Origin: null\r\n", ""), ws_request_status::refused},
        {"allowed origin and no key", request("Origin: http://localhost\r\n", ""), ws_request_status::bad},
        {"Origin after the blank line is not a header", request("") + "Origin: null\r\n\r\n", ws_request_status::upgrade},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const ws_request got = read(r.bytes);
        EXPECT_EQ(name_of(got.status), name_of(r.status));
        expect_every_split(r.bytes, got);
    }
}

TEST(RequestBytes, TheLogLineShowsTheOriginSafelyAndBounded) {
    struct Row {
        const char *name;
        std::string bytes;
        std::string line;
    } rows[] = {
        {"plain origin", with_origin("https://attacker.example"),
         "Verbindung abgelehnt: Origin \"https://attacker.example\" ist nicht erlaubt"},
        {"null", with_origin("null"), "Verbindung abgelehnt: Origin \"null\" ist nicht erlaubt"},
        {"empty", with_origin(""), "Verbindung abgelehnt: Origin \"\" ist nicht erlaubt"},
        {"control bytes, quote and backslash", with_origin(std::string("a\x1b[2J\"\\\x7f\xff\0z", 11)),
         "Verbindung abgelehnt: Origin \"a\\x1B[2J\\x22\\x5C\\x7F\\xFF\\x00z\" ist nicht erlaubt"},
        {"two headers", request("Origin: null\r\nOrigin: null\r\n"), "Verbindung abgelehnt: mehr als ein Origin-Header"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const ws_request got = read(r.bytes);
        ASSERT_EQ(name_of(got.status), "refused");
        char line[161];
        ws_describe_refusal(&got, line, (int)sizeof line);
        EXPECT_EQ(std::string(line), r.line);
    }
    // A long origin, of plain bytes or of bytes to escape, is cut to fit.
    for (char fill : {'a', '\x01'}) {
        const std::string bytes = with_origin("https://" + std::string(3000, fill)); // the origin points into it
        const ws_request got = read(bytes);
        char line[161];
        memset(line, 'X', sizeof line);
        ws_describe_refusal(&got, line, (int)sizeof line);
        const std::string s(line);
        EXPECT_LT(s.size(), sizeof line);
        EXPECT_EQ(s.substr(0, 38), "Verbindung abgelehnt: Origin \"https://");
        EXPECT_NE(s.find("...\" ist nicht erlaubt"), std::string::npos) << s;
        for (char c : s) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << s;
    }
    // A line too short for the origin says no more than that.
    const std::string bytes = with_origin("null");
    const ws_request got = read(bytes);
    for (int size : {1, 8, 63}) {
        char line[64];
        memset(line, 'X', sizeof line);
        ws_describe_refusal(&got, line, size);
        EXPECT_EQ(std::string(line), std::string("Verbindung abgelehnt").substr(0, (size_t)size - 1)) << size;
        EXPECT_EQ(line[size], 'X') << "nothing written past " << size << " bytes";
    }
}

} // namespace
