// Session ends during a whisper flood, through the real socket: a game client
// sends whisper updates without pause while the host's thread starts and
// ends sessions, each on a connection of its own. Once a session's end has
// cleared the host's whisper list, no list of that session may reach the
// host any more: the host would go on sending the user's voice to the
// listed players while the plug-in has no session.
//
// The host here applies a whisper list at the end of its call, as a host
// may that does some work first. Some of the lists wait inside the call
// until the session's end has begun or has returned, so each session ends
// while one of its lists is on the way; the rest run free.
//
//   qem_whisper_race MODULE [SESSIONS]
#include "harness.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using harness::Loaded;

namespace {

const uint64 kFirstHandler = 1000;
const int kWaitMs = 5000; // for the flood to reach a session, and for a held call

enum Hold { HOLD_UNTIL_END_RETURNED, HOLD_UNTIL_END_BEGAN, HOLD_NONE, HOLDS };

// The host's view, per session: its whisper list cleared or not, and the
// lists that came after the clear.
plat_mutex g_lock;
std::vector<bool> g_cleared;
std::vector<int> g_lists;
int g_late = 0;

// The session being ended, as the host's thread goes through it: the last
// session whose end has begun and the last whose end has returned. Marks
// that only grow, so a list that still waits when the next session starts
// sees its own session's end.
std::atomic<int> g_session{-1};
std::atomic<int> g_hold{HOLD_NONE};
std::atomic<int> g_end_began{-1}, g_end_returned{-1};
std::atomic<int> g_lists_started{0}; // in the current session

int session_of(uint64 handler) {
    const uint64 i = handler - kFirstHandler;
    return handler >= kFirstHandler && i < g_cleared.size() ? (int)i : -1;
}

unsigned whisper_list(uint64 handler, anyID, const uint64 *, const anyID *clients, const char *) {
    const int s = session_of(handler);
    if (s < 0) return 0;
    if (clients != nullptr && s == g_session.load() && g_lists_started.fetch_add(1) == 0) {
        // The first list of the session waits here while the session ends.
        const Hold hold = (Hold)g_hold.load();
        const long long deadline = harness::now_ms() + kWaitMs;
        if (hold == HOLD_UNTIL_END_RETURNED)
            while (g_end_returned.load() < s && harness::now_ms() < deadline) plat_sleep_ms(0);
        if (hold == HOLD_UNTIL_END_BEGAN)
            while (g_end_began.load() < s && harness::now_ms() < deadline) plat_sleep_ms(0);
    }
    plat_mutex_lock(&g_lock);
    if (clients == nullptr) {
        g_cleared[s] = true;
    } else {
        ++g_lists[s];
        if (g_cleared[s]) ++g_late;
    }
    plat_mutex_unlock(&g_lock);
    return 0;
}

struct Flood {
    WsClient *client;
    std::atomic<bool> stop{false};
    std::atomic<long long> sent{0};
};

PLAT_THREAD_FUNC(flood_body) {
    Flood *f = static_cast<Flood *>(arg);
    const std::string update = "{\"type\":\"whisperUpdate\",\"add\":[5,6]}";
    while (!f->stop.load() && f->client->send_text(update)) f->sent.fetch_add(1);
    PLAT_THREAD_RETURN(0);
}

void run(int sessions) {
    g_cleared.assign((size_t)sessions, false);
    g_lists.assign((size_t)sessions, 0);

    Loaded p(false);
    REQUIRE(p.ok);
    TS3Functions table = recorder::table();
    table.requestClientSetWhisperList = whisper_list;
    p.m.setFunctionPointers(table);
    REQUIRE(p.init());
    recorder::set_keep_calls(false);

    WsClient c;
    REQUIRE(harness::connect_client(c));
    REQUIRE(c.handshake());
    Flood flood;
    flood.client = &c;
    plat_thread thread;
    REQUIRE(plat_thread_start(flood_body, &flood, &thread) == 0);

    int unreached = 0;
    for (int s = 0; s < sessions; ++s) {
        const uint64 handler = kFirstHandler + (uint64)s;
        HostAnswers answers;
        answers.handlers = {handler};
        recorder::set_answers(answers);
        g_hold.store(s % HOLDS);
        g_lists_started.store(0);
        g_session.store(s);
        p.m.onConnectStatusChangeEvent(handler, 4, 0);
        const long long deadline = harness::now_ms() + kWaitMs;
        while (g_lists_started.load() == 0 && harness::now_ms() < deadline) plat_sleep_ms(0);
        if (g_lists_started.load() == 0) ++unreached;
        g_end_began.store(s);
        p.m.onConnectStatusChangeEvent(handler, 0, 0);
        g_end_returned.store(s);
    }

    // The plug-in's stop ends the connection, which ends a send that waits.
    flood.stop.store(true);
    p.shutdown();
    const int waited = plat_thread_wait(thread, 20000);
    plat_thread_close(thread, waited);
    CHECK_EQ_INT(waited, 0);
    c.close();

    int uncleared = 0, lists = 0;
    plat_mutex_lock(&g_lock);
    for (int s = 0; s < sessions; ++s) {
        lists += g_lists[(size_t)s];
        if (g_lists[(size_t)s] > 0 && !g_cleared[(size_t)s]) ++uncleared;
    }
    const int late = g_late;
    plat_mutex_unlock(&g_lock);
    std::printf("    %d sessions, %lld updates sent, %d lists, %d late, %d sessions the flood missed\n",
                sessions, flood.sent.load(), lists, late, unreached);
    CHECK_EQ_INT(late, 0);
    CHECK_EQ_INT(uncleared, 0);
    CHECK(unreached < sessions / 10); // the flood reached the sessions
}

int g_sessions = 1000;

void case_session_ends_during_a_whisper_flood() { run(g_sessions); }

const check::Case kCases[] = {
    {"session_ends_during_a_whisper_flood", case_session_ends_during_a_whisper_flood},
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qem_whisper_race MODULE [SESSIONS]\n");
        return 2;
    }
    harness::module_path = argv[1];
    if (argc > 2) g_sessions = std::atoi(argv[2]);
    if (g_sessions < 1) g_sessions = 1;
    harness::start_watchdog(540);
    return check::run_all(kCases, 1, nullptr);
}
