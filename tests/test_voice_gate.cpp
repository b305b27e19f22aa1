// The gate a page asks for in its hello: what a listener hears through the
// playback hook's work (audio_gate_process) while a gated page runs, after it
// ends, across sessions, and for pages that never ask.
#include "audio_filter.h"
#include "audio_filter_gate.h"
#include "voice.h"
#include "voice_gate.h"

#include "support/host_recorder.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

const TS3Functions &host() {
    static const TS3Functions table = recorder::table();
    return table;
}

const char *const kGatedHello = R"({"type":"hello","protocol":1,"gate":true})";
const char *const kHello = R"({"type":"hello","protocol":1})";

void send(const std::string &text) { voice_process_message(text.c_str()); }

// A position update on a listener at the origin with a 15 m range.
std::string position(const std::string &players) {
    return R"({"type":"positionUpdate","player":{"position":{"x":0,"y":0,"z":0},"isInVehicle":false},)"
           R"("voiceRange":15,"nearbyPlayers":[)" +
           players + "]}";
}

// One player at `distance` metres, as the client module sends it (17-digit
// floats from JSON.stringify).
std::string player(int id, const std::string &distance, bool muffled = false) {
    return R"({"tsClientId":)" + std::to_string(id) + R"(,"x":)" + distance + R"(,"y":0.10000000000000001,"z":0,)" +
           R"("distance":)" + distance + R"(,"muffled":)" + (muffled ? "true" : "false") +
           R"(,"isInVehicle":false})";
}

// A voice block of speech-like noise, stereo, 480 frames.
std::vector<short> voice_block(unsigned seed) {
    std::vector<short> block(960);
    uint32_t x = seed * 2654435761u + 1u;
    for (short &s : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = (short)((int)(x % 16001u) - 8000);
    }
    return block;
}

// The block as the listener hears it from `client` on `handler`.
std::vector<short> heard(uint64 handler, anyID client, unsigned seed = 1) {
    std::vector<short> block = voice_block(seed + client);
    audio_gate_process(handler, client, block.data(), (int)block.size() / 2, 2);
    return block;
}

bool silent(const std::vector<short> &block) {
    for (short s : block)
        if (s != 0) return false;
    return true;
}

// Which of `clients` on connection 1 the listener hears at all.
std::vector<anyID> audible(const std::vector<anyID> &clients) {
    std::vector<anyID> out;
    for (anyID c : clients)
        if (!silent(heard(1, c))) out.push_back(c);
    return out;
}

class Gate : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The server stops and the plug-in unloads: nothing a page set is left
    // for the next case.
    static void reset() {
        voice_connection_ended(0, 0);
        voice_unload();
        recorder::reset();
        audio_filter_init();
    }
    // A session on connection 1, then the page's messages.
    static void run(const std::vector<std::string> &messages) {
        voice_init(&host());
        for (const std::string &m : messages) send(m);
    }
};

// The listener's scene: a near player, a far one, one at the range's edge,
// a radio and a phone partner (placed at distance 0 by the client module), a
// muffled player close by, a voice let through, strangers the page never
// names, two of them sharing a filter slot (ID modulo 512) with heard
// voices, and voices on another server connection. With the gate, every
// heard voice gives the samples it gives without the gate, bit for bit, and
// every other voice gives zeros; without the gate (no hello, or a hello
// without it) everything is heard as before.
TEST_F(Gate, WhatTheListenerHears) {
    const std::vector<std::string> scene = {
        position(player(5, "3.0000000000000004") + "," + player(6, "100.00000000000001") + "," +
                 player(11, "15") + "," + player(7, "0") + "," + player(8, "0") + "," +
                 player(9, "2.5", true)),
        R"({"type":"audioFilter","clientId":7,"filter":"radio"})",
        R"({"type":"letThrough","clients":[40]})",
    };
    struct Row {
        const char *what;
        uint64 handler;
        anyID client;
        bool heard; // with the gate
    };
    const Row rows[] = {
        {"near player", 1, 5, true},
        {"far player, held at the floor", 1, 6, false},
        {"at the range's edge, the floor", 1, 11, false},
        {"radio partner", 1, 7, true},
        {"phone partner", 1, 8, true},
        {"muffled close by", 1, 9, true},
        {"let through", 1, 40, true},
        {"voice-server user outside the game", 1, 30, false},
        {"shares the near player's slot", 1, 5 + MAX_FILTERS, false},
        {"shares the radio partner's slot", 1, 7 + MAX_FILTERS, false},
        {"a heard ID's slot shared the other way", 1, 40 + 2 * MAX_FILTERS, false},
        {"far player on another connection", 2, 6, true},
        {"stranger on another connection", 2, 30, true},
    };
    // Without the gate: the heard rows' blocks only, the reference of what
    // they sound like today.
    std::vector<std::vector<short>> today;
    run({kHello});
    for (const std::string &m : scene) send(m);
    for (const Row &r : rows) today.push_back(r.heard ? heard(r.handler, r.client) : std::vector<short>());
    reset();

    run({kGatedHello});
    for (const std::string &m : scene) send(m);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.what);
        const std::vector<short> got = heard(r.handler, r.client);
        if (r.heard)
            EXPECT_EQ(got, today[i]);
        else
            EXPECT_TRUE(silent(got));
    }
    // The radio partner is filtered, not merely passed.
    EXPECT_NE(heard(1, 7, 9), voice_block(9 + 7));

    // No gate asked for: every voice is heard; unfiltered ones unchanged.
    for (const char *hello : {kHello, (const char *)nullptr}) {
        SCOPED_TRACE(hello ? hello : "no hello");
        reset();
        run({});
        if (hello) send(hello);
        for (const std::string &m : scene) send(m);
        EXPECT_EQ(audio_gate_handler(), 0u);
        const anyID clients[] = {5, 6, 11, 8, 30, 5 + MAX_FILTERS, 40};
        for (anyID c : clients) EXPECT_EQ(heard(1, c), voice_block(1 + c)) << c;
    }
}

// Who is heard on connection 1 after a gated page's messages: the latest
// placement counts, letThrough replaces its set, IDs read like the whisper
// list's.
TEST_F(Gate, WhoIsLetThrough) {
    const std::string near5 = player(5, "1"), near6 = player(6, "1"), far5 = player(5, "40");
    struct Row {
        const char *what;
        std::vector<std::string> messages;
        std::vector<anyID> heard; // of 5, 6, 12, 40, 41
    };
    const Row rows[] = {
        {"nobody placed yet", {}, {}},
        {"placed near", {position(near5)}, {5}},
        {"the latest update replaces the placement", {position(near5), position(near6)}, {6}},
        {"placed far after near", {position(near5), position(far5)}, {}},
        {"the last element on a client counts", {position(near5 + "," + far5)}, {}},
        {"an update without the listener changes nothing",
         {position(near5), R"({"type":"positionUpdate","nearbyPlayers":[)" + near6 + "]}"},
         {5}},
        {"an update without players places nobody", {position(near5), position("")}, {}},
        {"let through", {R"({"type":"letThrough","clients":[12,40]})"}, {12, 40}},
        {"let through and placed", {position(near5), R"({"type":"letThrough","clients":[40]})"}, {5, 40}},
        {"a new set replaces the old",
         {R"({"type":"letThrough","clients":[12,40]})", R"({"type":"letThrough","clients":[40,41]})"},
         {40, 41}},
        {"[] empties it", {R"({"type":"letThrough","clients":[12,40]})", R"({"type":"letThrough","clients":[]})"}, {}},
        {"no list changes nothing",
         {R"({"type":"letThrough","clients":[12]})", R"({"type":"letThrough","ids":[40]})"},
         {12}},
        {"IDs as in the whisper list: digit runs, low 16 bits, 0 ignored",
         {R"({"type":"letThrough","clients":["x41",0, 65548 ,-40]})"},
         {12, 40, 41}},
        {"a repeated ID once", {R"({"type":"letThrough","clients":[40,40,40]})", R"({"type":"letThrough","clients":[41]})"}, {41}},
        {"a second gated hello starts empty", {position(near5), R"({"type":"letThrough","clients":[40]})", kGatedHello}, {}},
        {"a hello without the gate turns it off",
         {position(near5), kHello},
         {5, 6, 12, 40, 41}},
        {"letThrough after a hello without the gate does nothing", {kHello, R"({"type":"letThrough","clients":[40]})"},
         {5, 6, 12, 40, 41}},
        {"other types are tried first", {R"({"type":"letThrough","x":{"type":"audioFilter"},"clients":[40]})"}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        run({kGatedHello});
        for (const std::string &m : r.messages) send(m);
        EXPECT_EQ(audible({5, 6, 12, 40, 41}), r.heard);
    }
    // letThrough without any hello, or before one: no call, nothing kept out.
    reset();
    run({});
    recorder::reset();
    send(R"({"type":"letThrough","clients":[40]})");
    EXPECT_TRUE(recorder::calls().empty());
    EXPECT_EQ(audible({5, 40}), std::vector<anyID>({5, 40}));
}

// After a gated page ends, what it silenced stays silent and what it let
// through goes quiet, until a page comes back or the session changes.
TEST_F(Gate, AfterThePageEnds) {
    const std::vector<std::string> page = {kGatedHello, position(player(5, "1")),
                                           R"({"type":"letThrough","clients":[40]})"};
    struct Row {
        const char *what;
        std::vector<std::string> after; // "end", "shutdown", "init" or a message
        std::vector<anyID> heard;       // of 5, 30, 40
        uint64 gated;                   // the gate's connection afterwards
    };
    const Row rows[] = {
        {"the page ended", {"end"}, {}, 1},
        {"a client that never says hello", {"end", position(player(30, "1"))}, {}, 1},
        {"a gated page comes back", {"end", kGatedHello}, {}, 1},
        {"it places again", {"end", kGatedHello, position(player(30, "1"))}, {30}, 1},
        {"a page without the gate comes back", {"end", kHello}, {5, 30, 40}, 0},
        {"the session ends", {"end", "shutdown"}, {5, 30, 40}, 0},
        {"a new session without a page", {"end", "init"}, {5, 30, 40}, 0},
        {"a new session while the page is connected", {"init"}, {}, 1},
        {"and the page places on it", {"init", position(player(30, "1"))}, {30}, 1},
        {"the session ends while the page is connected", {"shutdown"}, {5, 30, 40}, 0},
        {"and starts again", {"shutdown", "init"}, {}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        run(page);
        ASSERT_EQ(audible({5, 30, 40}), std::vector<anyID>({5, 40}));
        for (const std::string &a : r.after) {
            if (a == "end")
                voice_connection_ended(0, 1);
            else if (a == "shutdown")
                voice_shutdown();
            else if (a == "init")
                voice_init(&host());
            else
                send(a);
        }
        EXPECT_EQ(audible({5, 30, 40}), r.heard);
        EXPECT_EQ(audio_gate_handler(), r.gated);
    }
    // The end puts the raised player back to the floor as before.
    reset();
    run(page);
    recorder::reset();
    voice_connection_ended(0, 1);
    std::vector<HostCall> volumes = recorder::calls_of(QEM_TS3_INDEX(setClientVolumeModifier));
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].describe(), "setClientVolumeModifier(1, 5, -40)");
}

// A fresh start of the filter bank (the plug-in's init) and its reset at
// unload turn the gate off.
TEST_F(Gate, OffAfterResetAndInit) {
    for (void (*reset_bank)() : {audio_filter_reset_all, audio_filter_init}) {
        reset();
        run({kGatedHello});
        voice_connection_ended(0, 1);
        ASSERT_TRUE(silent(heard(1, 5)));
        reset_bank();
        EXPECT_EQ(audio_gate_handler(), 0u);
        EXPECT_FALSE(silent(heard(1, 5)));
    }
}

// The hook's block: every value of every channel is zeroed, nothing past it.
TEST_F(Gate, ZerosTheWholeBlock) {
    run({kGatedHello});
    struct Row {
        int frames, channels, zeroed;
    };
    const Row rows[] = {{480, 1, 480}, {480, 2, 960}, {100, 6, 600}, {0, 2, 0}, {-3, 2, 0}, {10, 0, 10}};
    for (const Row &r : rows) {
        std::vector<short> block(1000, 77);
        audio_gate_process(1, 30, block.data(), r.frames, r.channels);
        int zeros = 0;
        while (zeros < (int)block.size() && block[static_cast<size_t>(zeros)] == 0) ++zeros;
        EXPECT_EQ(zeros, r.zeroed) << r.frames << " frames, " << r.channels << " channels";
        for (size_t i = (size_t)zeros; i < block.size(); ++i) ASSERT_EQ(block[i], 77);
    }
    audio_gate_process(1, 30, nullptr, 480, 2); // a null block is left alone
}

// A session that restarts while a position update of the old one still
// makes its host calls: what the update placed is not let through on the
// new session.
TEST_F(Gate, UpdateOfAnEndedSessionLetsNobodyThrough) {
    run({kGatedHello});
    HostAnswers a;
    a.block_index = 45; // channelset3DAttributes
    a.block_ms = 300;
    recorder::set_answers(a);
    qem_test::Thread server([] { send(position(player(5, "1"))); });
    for (int i = 0; i < 2000 && recorder::calls_of(QEM_TS3_INDEX(channelset3DAttributes)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    voice_init(&host());
    server.join();
    recorder::set_answers(HostAnswers());
    EXPECT_EQ(audio_gate_handler(), 1u);
    EXPECT_TRUE(audible({5}).empty());
    send(position(player(5, "1")));
    EXPECT_EQ(audible({5}), std::vector<anyID>({5}));
}

// The playback thread runs the hook while the server thread says hello,
// places and lets through, and connections end, and the host's thread starts
// and ends sessions: every block comes out whole, either as sent or as
// zeros, never partly zeroed (and the sanitizers see no race).
TEST_F(Gate, PlaybackWhileTheGateChanges) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, blocks{0};
    qem_test::Thread playback([&] {
        for (int i = 0; i < 200000 && !done.load(); ++i) {
            const anyID client = (anyID)(5 + i % 4 * 7); // 5, 12, 19, 26: unfiltered
            const std::vector<short> sent = voice_block((unsigned)i);
            std::vector<short> block = sent;
            audio_gate_process(1 + (uint64)(i % 5 == 0), client, block.data(), (int)block.size() / 2, 2);
            if (block != sent && !silent(block)) torn.fetch_add(1);
            blocks.fetch_add(1);
        }
    });
    qem_test::Thread server([&] {
        for (int i = 0; i < 300; ++i) {
            send(i % 7 == 6 ? kHello : kGatedHello);
            send(position(player(5, "1") + "," + player(12, i % 2 ? "40" : "2")));
            send(R"({"type":"letThrough","clients":[19,)" + std::to_string(26 + i % 2) + "]}");
            if (i % 3 == 2) voice_connection_ended(0, 1);
        }
    });
    qem_test::Thread events([&] {
        for (int i = 0; i < 300; ++i) {
            voice_init(&host());
            std::this_thread::yield();
            if (i % 4 == 3) voice_shutdown();
        }
    });
    server.join();
    events.join();
    done.store(true);
    playback.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(blocks.load(), 0);
}

} // namespace
