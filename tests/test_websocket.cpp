// The WebSocket server on its own: SHA-1 and base64, the opening handshake
// and the frame reader and writer, over real loopback sockets.
#include "websocket.h"
#include "websocket_internal.h"

#include "hostkit/ws_client.h"
#include "support/listen_table.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kTestPort = 27814;

std::string hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(Sha1, KnownAnswers) {
    struct Row {
        std::string message;
        const char *digest;
    };
    const std::string abc56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string abc112 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                               "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    const Row rows[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  // one block, full
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},  // two blocks
        {abc56, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"}, // two blocks, full
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"}, // three blocks
        {abc112, "a49b2446a02c645bf419f995b67091253a04a259"},
    };
    for (const Row &r : rows) {
        unsigned char d[20];
        ASSERT_EQ(ws_sha1((const unsigned char *)r.message.data(), r.message.size(), d), 0);
        EXPECT_EQ(hex(d, 20), r.digest) << "message of " << r.message.size() << " bytes";
    }
}

TEST(Base64, Rfc4648Vectors) {
    const char *rows[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                             {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                             {"foobar", "Zm9vYmFy"}};
    for (auto &r : rows) {
        char out[16];
        ws_base64((const unsigned char *)r[0], strlen(r[0]), out);
        EXPECT_STREQ(out, r[1]) << r[0];
    }
}

TEST(AcceptValue, KeysAsSent) {
    const char *rows[][2] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},   // the RFC's example
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},                           // the GUID alone
        {" dGhlIHNhbXBsZSBub25jZQ==", "s3mCG3XUBfFRrUGpYOBQiHm5i8g="},  // a blank is part of it
        {"dGhlIHNhbXBsZSBub25jZQ==  ", "mogpCUDsFBfEiTi8XY/wyJyveQ0="}, // so are trailing ones
    };
    for (auto &r : rows) {
        char out[29];
        ASSERT_EQ(ws_accept_value(r[0], out), 0);
        EXPECT_STREQ(out, r[1]) << "'" << r[0] << "'";
    }
    char out[29];
    EXPECT_EQ(ws_accept_value(std::string(127, 'k').c_str(), out), 0);
    EXPECT_STREQ(out, "Tgft4ztdnI3TerMIoij7JdbQj9w=");
    EXPECT_EQ(ws_accept_value(std::string(128, 'k').c_str(), out), -1);
}

// Messages the server delivered, as the callback saw them.
qem_test::Mutex g_mu;
std::vector<std::string> g_messages;
bool g_all_terminated = true;
std::atomic<int> g_callback_sleep_ms{0};
std::atomic<int> g_in_callback{0};

void record_message(const char *text, int length) {
    g_in_callback = 1;
    {
        std::lock_guard<qem_test::Mutex> l(g_mu);
        g_messages.emplace_back(text, (size_t)length);
        if (text[length] != '\0') g_all_terminated = false;
    }
    if (int ms = g_callback_sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_in_callback = 0;
}

class Server : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<qem_test::Mutex> l(g_mu);
        g_messages.clear();
        g_all_terminated = true;
        g_callback_sleep_ms = 0;
        ASSERT_EQ(ws_server_start(kTestPort, record_message), 0);
    }
    void TearDown() override { EXPECT_EQ(ws_server_stop(), 0); }
    static std::vector<std::string> messages() {
        std::lock_guard<qem_test::Mutex> l(g_mu);
        return g_messages;
    }
};

std::string request(const std::string &key_line) {
    return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           key_line + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Sends `bytes` in pieces of `chunk` bytes (all at once for 0).
bool send_in_pieces(WsClient &c, const std::string &bytes, size_t chunk) {
    if (chunk == 0) return c.send_raw(bytes);
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        if (!c.send_raw(bytes.substr(off, chunk))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads the answer to a request: the 101 response, or "" when the server
// closed the connection without a word.
std::string read_answer(WsClient &c) {
    std::string got;
    char ch;
    while (got.size() < 600 && (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (plat_recv(c.sock, &ch, 1) != 1) return got;
        got += ch;
    }
    return got;
}

std::string response_for(const char *accept) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                       "Upgrade\r\nSec-WebSocket-Accept: ") +
           accept + "\r\n\r\n";
}

TEST_F(Server, HandshakeTable) {
    const std::string rfc = "dGhlIHNhbXBsZSBub25jZQ==";
    struct Row {
        const char *name;
        std::string request;
        size_t chunk;
        const char *accept; // null: closed without an answer
    } rows[] = {
        {"standard request", request("Sec-WebSocket-Key: " + rfc + "\r\n"), 0, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"request in 7-byte pieces", request("Sec-WebSocket-Key: " + rfc + "\r\n"), 7, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"header name in lower case", request("sec-websocket-key: " + rfc + "\r\n"), 0, nullptr},
        {"no blank after the colon", request("Sec-WebSocket-Key:" + rfc + "\r\n"), 0, nullptr},
        {"two blanks after the colon", request("Sec-WebSocket-Key:  " + rfc + "\r\n"), 0, "s3mCG3XUBfFRrUGpYOBQiHm5i8g="},
        {"blanks before the line end", request("Sec-WebSocket-Key: " + rfc + "  \r\n"), 0, "mogpCUDsFBfEiTi8XY/wyJyveQ0="},
        {"empty key", request("Sec-WebSocket-Key: \r\n"), 0, "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {"key of 127 bytes", request("Sec-WebSocket-Key: " + std::string(127, 'k') + "\r\n"), 0, "Tgft4ztdnI3TerMIoij7JdbQj9w="},
        {"key of 128 bytes", request("Sec-WebSocket-Key: " + std::string(128, 'k') + "\r\n"), 0, nullptr},
        {"first marker counts, inside another header",
         request("X-Note: Sec-WebSocket-Key: abc\r\nSec-WebSocket-Key: " + rfc + "\r\n"), 0, "zwKd5BnoWxQ6GxTxxSmBSHGHX9M="},
        {"NUL before the key hides it", request(std::string("X-Nul: a\0b\r\n", 12) + "Sec-WebSocket-Key: " + rfc + "\r\n"), 0, nullptr},
        {"any method, no upgrade headers", "POST /x HTTP/1.0\r\nSec-WebSocket-Key: " + rfc + "\r\n\r\n", 0, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"no key at all", request(""), 0, nullptr},
        {"headers longer than 4095 bytes",
         request("Sec-WebSocket-Key: " + rfc + "\r\nX-Fill: " + std::string(4096, 'f') + "\r\n"), 0, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(send_in_pieces(c, r.request, r.chunk));
        std::string answer = read_answer(c);
        if (r.accept) {
            EXPECT_EQ(answer, response_for(r.accept));
            EXPECT_EQ(answer.size(), 129u);
            EXPECT_TRUE(c.sync()); // the connection reads frames now
        } else {
            EXPECT_EQ(answer, "");
        }
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Server, PeerThatLeavesMidRequestIsForgotten) {
    {
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(c.send_raw("GET / HTTP/1.1\r\nSec-WebSocket-Key: abc"));
    }
    WsClient next;
    ASSERT_TRUE(next.connect(kTestPort));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.send_text("after"));
    ASSERT_TRUE(next.sync());
    EXPECT_EQ(messages(), std::vector<std::string>{"after"});
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += (char)v;
    return s;
}

TEST_F(Server, FrameTable) {
    const std::string a65535(65535, 'a');
    struct Row {
        const char *name;
        std::string wire;
        size_t chunk;
        std::vector<std::string> delivered;
        std::string reply; // bytes the server sends back
        bool stays_open;
    } rows[] = {
        {"masked Hello", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 0, {"Hello"}, "", true},
        {"masked abc", ws_frame(0x1, "abc", true), 0, {"abc"}, "", true},
        {"unmasked abc", ws_frame(0x1, "abc", false), 0, {"abc"}, "", true},
        {"masked frame byte by byte", ws_frame(0x1, "split anywhere", true), 1, {"split anywhere"}, "", true},
        {"empty text calls nothing", ws_frame(0x1, "", true), 0, {}, "", true},
        {"16-bit form with a small length", bytes({0x81, 126, 0, 5}) + "hello", 0, {"hello"}, "", true},
        {"16-bit form, 65535 bytes", ws_frame(0x1, a65535, true), 0, {a65535}, "", true},
        {"64-bit form, 65535 bytes", bytes({0x81, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) + a65535, 0, {a65535}, "", true},
        {"64-bit form, 65536 bytes ends it", bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}), 0, {}, "", false},
        {"64-bit length of 2^63 ends it", bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), 0, {}, "", false},
        {"NUL inside a message", ws_frame(0x1, std::string("a\0b", 3), true), 0, {std::string("a\0b", 3)}, "", true},
        {"ping with payload", ws_frame(0x9, "abc", true), 0, {}, bytes({0x8A, 3}) + "abc", true},
        {"empty ping", ws_frame(0x9, "", true), 0, {}, bytes({0x8A, 0}), true},
        {"ping of 125 bytes", ws_frame(0x9, std::string(125, 'p'), true), 0, {}, bytes({0x8A, 125}) + std::string(125, 'p'), true},
        {"ping of 200 bytes gets the empty pong", ws_frame(0x9, std::string(200, 'p'), true), 0, {}, bytes({0x8A, 0}), true},
        {"close with status and reason", ws_frame(0x8, bytes({0x03, 0xE9}) + "going", true), 0, {}, bytes({0x88, 2, 0x03, 0xE9}), false},
        {"close without status", ws_frame(0x8, "", true), 0, {}, bytes({0x88, 0}), false},
        {"binary, pong and continuation are dropped",
         ws_frame(0x2, "bin", true) + ws_frame(0xA, "pong", true) + ws_frame(0x0, "cont", true) + ws_frame(0x1, "text", true),
         0, {"text"}, "", true},
        {"a fragmented message arrives as its first fragment",
         ws_frame(0x1, "first ", true, 0) + ws_frame(0x0, "second", true), 0, {"first "}, "", true},
        {"header split across receives", ws_frame(0x1, std::string(300, 'x'), true), 3, {std::string(300, 'x')}, "", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<qem_test::Mutex> l(g_mu);
            g_messages.clear();
        }
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(send_in_pieces(c, r.wire, r.chunk));
        std::string reply;
        if (!r.reply.empty()) {
            char buf[256];
            while (reply.size() < r.reply.size()) {
                int n = plat_recv(c.sock, buf, (int)std::min(sizeof buf, r.reply.size() - reply.size()));
                if (n <= 0) break;
                reply.append(buf, (size_t)n);
            }
        }
        EXPECT_EQ(hex((const unsigned char *)reply.data(), reply.size()),
                  hex((const unsigned char *)r.reply.data(), r.reply.size()));
        if (r.stays_open)
            EXPECT_TRUE(c.sync());
        else
            EXPECT_TRUE(c.wait_closed());
        EXPECT_EQ(messages(), r.delivered);
    }
    std::lock_guard<qem_test::Mutex> l(g_mu);
    EXPECT_TRUE(g_all_terminated);
}

TEST_F(Server, ShortReadsEndTheConnectionAndTheNextClientIsServed) {
    const std::string cut[] = {
        bytes({0x81}),                          // half a header
        bytes({0x81, 126, 0}),                  // half a 16-bit length
        bytes({0x81, 0x85, 1, 2}),              // half a masking key
        bytes({0x81, 0x05}) + "ab",             // short payload
        bytes({0x81, 126, 0x10, 0x00}) + "xy",  // 16-bit length, short payload
    };
    for (const std::string &w : cut) {
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.send_raw(w));
    }
    WsClient next;
    ASSERT_TRUE(next.connect(kTestPort));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.send_text("still serving"));
    ASSERT_TRUE(next.sync());
    EXPECT_EQ(messages(), std::vector<std::string>{"still serving"});
}

TEST_F(Server, SendWritesEveryHeaderForm) {
    EXPECT_EQ(ws_server_send("x", 1), -1); // no client
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.sync());
    struct Row {
        int length;
        std::string header;
    } rows[] = {
        {0, bytes({0x81, 0x00})},
        {125, bytes({0x81, 0x7D})},
        {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
        {200, bytes({0x81, 0x7E, 0x00, 0xC8})},
        {65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
        {65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.length);
        std::string data((size_t)r.length, 'd');
        EXPECT_EQ(ws_server_send(data.data(), r.length), 0);
        std::string got;
        char buf[4096];
        while (got.size() < r.header.size() + data.size()) {
            int n = plat_recv(c.sock, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, (size_t)n);
        }
        EXPECT_EQ(hex((const unsigned char *)got.data(), r.header.size()),
                  hex((const unsigned char *)r.header.data(), r.header.size()));
        EXPECT_EQ(got.substr(r.header.size()), data);
    }
}

TEST_F(Server, ConnectedFromAcceptToClose) {
    EXPECT_EQ(ws_server_is_connected(), 0);
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    // Accepted but not yet answered: already connected.
    for (int i = 0; i < 500 && !ws_server_is_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ws_server_is_connected(), 1);
    ASSERT_TRUE(c.handshake());
    c.close();
    for (int i = 0; i < 500 && ws_server_is_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ws_server_is_connected(), 0);
}

TEST_F(Server, SecondStartIsRefusedAndLeavesTheServerRunning) {
    EXPECT_EQ(ws_server_start(kTestPort + 1, record_message), -1);
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_text("one"));
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(messages(), std::vector<std::string>{"one"});
}

TEST_F(Server, StopDuringACallbackEndsTheConnectionWhenItReturns) {
    g_callback_sleep_ms = 300;
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_text("slow"));
    ASSERT_TRUE(c.send_text("never read"));
    for (int i = 0; i < 500 && !g_in_callback; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(g_in_callback.load(), 1);
    EXPECT_EQ(ws_server_stop(), 0);
    EXPECT_EQ(g_in_callback.load(), 0);
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(messages(), std::vector<std::string>{"slow"});
    ASSERT_EQ(ws_server_start(kTestPort, record_message), 0); // for TearDown
}

TEST(ServerLifeCycle, StopWithoutStartAndRestart) {
    EXPECT_EQ(ws_server_stop(), 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ws_server_start(kTestPort, record_message), 0);
        WsClient c;
        ASSERT_TRUE(c.connect(kTestPort));
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.sync());
        EXPECT_EQ(ws_server_stop(), 0);
        EXPECT_TRUE(c.wait_closed());
    }
}

TEST(ServerLifeCycle, BindFailureLeavesNothingRunning) {
    ASSERT_EQ(plat_net_startup(), 0);
    plat_socket other = plat_tcp_socket();
    plat_set_reuseaddr(other);
    ASSERT_EQ(plat_bind_loopback(other, kTestPort), 0);
    ASSERT_EQ(plat_listen(other, 1), 0);
    EXPECT_EQ(ws_server_start(kTestPort, record_message), -1);
    EXPECT_EQ(ws_server_is_connected(), 0);
    EXPECT_EQ(ws_server_stop(), 0); // nothing to stop
    plat_close(other);
    plat_net_cleanup();
}

TEST(ServerLifeCycle, ListensOnLoopbackOnly) {
    // The listening address as the system reports it.
    ASSERT_EQ(ws_server_start(kTestPort, record_message), 0);
    ListenCount n = listening_on(kTestPort);
    EXPECT_TRUE(n.read);
    EXPECT_EQ(n.on_loopback, 1);
    EXPECT_EQ(n.elsewhere, 0);
    EXPECT_EQ(ws_server_stop(), 0);
}

// ---- the output queue ---------------------------------------------------------

// The callback of the output tests: "sub:STATE" subscribes the connection
// with STATE; "hold" keeps the server thread in the callback until the test
// lets it go, so that nothing is written meanwhile; "subhold:STATE" does
// both.
std::atomic<int> g_holding{0}, g_release{0};

void output_message(const char *text, int length) {
    std::string m(text, (size_t)length);
    if (m.compare(0, 4, "sub:") == 0) {
        ws_server_subscribe(m.data() + 4, (int)m.size() - 4);
    } else if (m.compare(0, 8, "subhold:") == 0 || m == "hold") {
        if (m != "hold") ws_server_subscribe(m.data() + 8, (int)m.size() - 8);
        g_holding = 1;
        for (int i = 0; i < 20000 && !g_release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_release = 0;
        g_holding = 0;
    }
}

class Output : public ::testing::Test {
  protected:
    void SetUp() override {
        g_holding = 0;
        g_release = 0;
        ASSERT_EQ(ws_server_start(kTestPort, output_message), 0);
    }
    void TearDown() override { EXPECT_EQ(ws_server_stop(), 0); }
    static bool hold(WsClient &c, const std::string &message = "hold") {
        if (!c.send_text(message)) return false;
        for (int i = 0; i < 10000 && !g_holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return g_holding.load() != 0;
    }
    static void release() { g_release = 1; }
};

std::string event(int i) { return "{\"e\":" + std::to_string(i) + "}"; }

TEST_F(Output, OldestEventsGiveWayAndTheStateCarriesTheCount) {
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.sync());
    // Nothing is queued for a connection that has not asked.
    EXPECT_EQ(ws_server_post_event("{}", 2), -1);
    EXPECT_EQ(ws_server_post_state("{}", 2), -1);
    EXPECT_EQ(ws_server_subscribe("{\"s\":0}", 7), -1); // not on the server thread
    std::vector<std::string> got;
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    EXPECT_TRUE(got.empty());

    ASSERT_TRUE(c.send_text("sub:{\"s\":0}"));
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    EXPECT_EQ(got, std::vector<std::string>{"{\"s\":0}"});

    // While the server thread writes nothing, 300 events meet a queue of 256:
    // the oldest 44 give way. The same state again changes nothing; a new one
    // goes behind everything queued and carries the count.
    ASSERT_TRUE(hold(c));
    for (int i = 1; i <= 300; ++i) EXPECT_EQ(ws_server_post_event(event(i).data(), (int)event(i).size()), 0);
    EXPECT_EQ(ws_server_post_state("{\"s\":0}", 7), 0);
    EXPECT_EQ(ws_server_post_state("{\"s\":1}", 7), 0);
    release();
    got.clear();
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    std::vector<std::string> want;
    for (int i = 45; i <= 300; ++i) want.push_back(event(i));
    want.push_back("{\"s\":1,\"dropped\":44}");
    EXPECT_EQ(got, want);

    // Dropped only since the last state written; the same state unchanged
    // is not sent again, but a second subscribe sends it.
    EXPECT_EQ(ws_server_post_state("{\"s\":1}", 7), 0);
    ASSERT_TRUE(c.send_text("sub:{\"s\":1}"));
    got.clear();
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    EXPECT_EQ(got, std::vector<std::string>{"{\"s\":1}"});
}

TEST_F(Output, TheFirstStateStaysAheadOfEveryEvent) {
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    // The state of the subscribe waits while events overflow the queue and a
    // new state replaces it: it still goes first, and carries the count.
    ASSERT_TRUE(hold(c, "subhold:{\"s\":0}"));
    for (int i = 1; i <= 260; ++i) EXPECT_EQ(ws_server_post_event(event(i).data(), (int)event(i).size()), 0);
    EXPECT_EQ(ws_server_post_state("{\"s\":1}", 7), 0);
    release();
    std::vector<std::string> got;
    ASSERT_TRUE(ws_texts_until_pong(c, &got));
    std::vector<std::string> want = {"{\"s\":1,\"dropped\":4}"};
    for (int i = 5; i <= 260; ++i) want.push_back(event(i));
    EXPECT_EQ(got, want);
}

TEST_F(Output, WhatAConnectionQueuedEndsWithIt) {
    WsClient c;
    ASSERT_TRUE(c.connect(kTestPort));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_text("sub:{\"s\":0}"));
    ASSERT_TRUE(hold(c));
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(ws_server_post_event(event(i).data(), (int)event(i).size()), 0);
    c.close();
    release();
    WsClient next;
    ASSERT_TRUE(next.connect(kTestPort));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.sync());
    EXPECT_EQ(ws_server_post_event("{}", 2), -1); // the new connection has not asked
    ASSERT_TRUE(next.send_text("sub:{\"s\":2}"));
    std::vector<std::string> got;
    ASSERT_TRUE(ws_texts_until_pong(next, &got));
    EXPECT_EQ(got, std::vector<std::string>{"{\"s\":2}"});
}

} // namespace
