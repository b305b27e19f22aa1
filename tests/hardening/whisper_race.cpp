// Session ends during a flood of whisper and position updates, through the
// real socket: a game client sends both without pause while the host's
// thread starts and ends sessions, each on a connection of its own; every
// other session ends by a disconnection, the rest by the next session's
// start (a restart). Once a session's end has cleared the host's whisper
// list, no list of that session may reach the host any more, and once it
// has reset a whispered client's volume, no volume of that session may set
// it again: the host would go on sending the user's voice to the listed
// players, or keep a whispered player quieter, while the plug-in has no
// session. A session whose list reached the host must see it cleared, and
// its whispered clients' last volume must be the reset.
//
// The host here applies a whisper list or a volume at the end of its call,
// as a host may that does some work first. In each session one of them (the
// first list, or the first volume of a position update) waits inside the
// call until the session's end has begun or has returned, so each session
// ends while one of its updates is on the way; the rest run free.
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
const anyID kWhispered[] = {5, 6};

enum Hold { HOLD_UNTIL_END_RETURNED, HOLD_UNTIL_END_BEGAN, HOLD_NONE, HOLDS };

// The host's view, per session: its whisper list cleared or not, the lists
// that came after the clear, and per whispered client whether it has been
// reset and its last volume.
struct SessionView {
    bool cleared = false;
    int lists = 0;
    bool reset[2] = {false, false};
    float last[2] = {0.0f, 0.0f};
};
plat_mutex g_lock;
std::vector<SessionView> g_view;
int g_late_lists = 0, g_late_volumes = 0;

// The session being ended, as the host's thread goes through it: the last
// session whose end has begun and the last whose end has returned. Marks
// that only grow, so a call that still waits when the next session starts
// sees its own session's end.
std::atomic<int> g_session{-1};
std::atomic<int> g_hold{HOLD_NONE};
std::atomic<bool> g_hold_volume{false}; // the session holds a volume, not a list
std::atomic<int> g_end_began{-1}, g_end_returned{-1};
std::atomic<int> g_lists_started{0}, g_volumes_started{0}; // in the current session

int session_of(uint64 handler) {
    const uint64 i = handler - kFirstHandler;
    return handler >= kFirstHandler && i < g_view.size() ? (int)i : -1;
}

int whispered_index(anyID client) {
    for (int i = 0; i < 2; ++i)
        if (kWhispered[i] == client) return i;
    return -1;
}

void hold_for_the_end(int s) {
    const Hold hold = (Hold)g_hold.load();
    const long long deadline = harness::now_ms() + kWaitMs;
    if (hold == HOLD_UNTIL_END_RETURNED)
        while (g_end_returned.load() < s && harness::now_ms() < deadline) plat_sleep_ms(0);
    if (hold == HOLD_UNTIL_END_BEGAN)
        while (g_end_began.load() < s && harness::now_ms() < deadline) plat_sleep_ms(0);
}

unsigned whisper_list(uint64 handler, anyID, const uint64 *, const anyID *clients, const char *) {
    const int s = session_of(handler);
    if (s < 0) return 0;
    if (clients != nullptr && s == g_session.load() && g_lists_started.fetch_add(1) == 0 && !g_hold_volume.load())
        hold_for_the_end(s);
    plat_mutex_lock(&g_lock);
    SessionView &v = g_view[(size_t)s];
    if (clients == nullptr) {
        v.cleared = true;
    } else {
        ++v.lists;
        if (v.cleared) ++g_late_lists;
    }
    plat_mutex_unlock(&g_lock);
    return 0;
}

unsigned volume(uint64 handler, anyID client, float db) {
    const int s = session_of(handler), w = whispered_index(client);
    if (s < 0 || w < 0) return 0;
    const bool reset = db == 0.0f;
    if (!reset && s == g_session.load() && g_volumes_started.fetch_add(1) == 0 && g_hold_volume.load())
        hold_for_the_end(s);
    plat_mutex_lock(&g_lock);
    SessionView &v = g_view[(size_t)s];
    if (reset) {
        v.reset[w] = true;
    } else {
        if (v.reset[w]) ++g_late_volumes;
    }
    v.last[w] = db;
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
    const std::string position =
        "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":1,\"y\":2,\"z\":3}},\"voiceRange\":15,"
        "\"nearbyPlayers\":[{\"tsClientId\":5,\"distance\":7.5},{\"tsClientId\":6,\"distance\":7.5}]}";
    while (!f->stop.load() && f->client->send_text(update) && f->client->send_text(position)) f->sent.fetch_add(2);
    PLAT_THREAD_RETURN(0);
}

// Ends session `s` through the host's event: a disconnection, or the start
// of session `next` (a restart).
void end_session(PluginModule &m, int s, int next) {
    g_end_began.store(s);
    if (next < 0) {
        m.onConnectStatusChangeEvent(kFirstHandler + (uint64)s, 0, 0);
    } else {
        HostAnswers answers;
        answers.handlers = {kFirstHandler + (uint64)next};
        recorder::set_answers(answers);
        m.onConnectStatusChangeEvent(kFirstHandler + (uint64)next, 4, 0);
    }
    g_end_returned.store(s);
}

void run(int sessions) {
    g_view.assign((size_t)sessions, SessionView());

    Loaded p(false);
    REQUIRE(p.ok);
    TS3Functions table = recorder::table();
    table.requestClientSetWhisperList = whisper_list;
    table.setClientVolumeModifier = volume;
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

    int unreached = 0, restarts = 0;
    bool open = false; // the previous session waits for the next start to end it
    for (int s = 0; s < sessions; ++s) {
        const uint64 handler = kFirstHandler + (uint64)s;
        g_hold.store(s % HOLDS);
        g_hold_volume.store((s / HOLDS) % 2 == 1);
        g_lists_started.store(0);
        g_volumes_started.store(0);
        g_session.store(s);
        if (open) {
            end_session(p.m, s - 1, s); // the restart starts session s
            ++restarts;
        } else {
            HostAnswers answers;
            answers.handlers = {handler};
            recorder::set_answers(answers);
            p.m.onConnectStatusChangeEvent(handler, 4, 0);
        }
        // The flood reaches the session: the kind of update it holds has begun.
        std::atomic<int> &started = g_hold_volume.load() ? g_volumes_started : g_lists_started;
        const long long deadline = harness::now_ms() + kWaitMs;
        while (started.load() == 0 && harness::now_ms() < deadline) plat_sleep_ms(0);
        if (started.load() == 0) ++unreached;
        open = s % 2 == 1 && s + 1 < sessions;
        if (!open) end_session(p.m, s, -1);
    }

    // The plug-in's stop ends the connection, which ends a send that waits.
    flood.stop.store(true);
    p.shutdown();
    const int waited = plat_thread_wait(thread, 20000);
    plat_thread_close(thread, waited);
    CHECK_EQ_INT(waited, 0);
    c.close();

    int uncleared = 0, unreset = 0, lists = 0;
    plat_mutex_lock(&g_lock);
    for (const SessionView &v : g_view) {
        lists += v.lists;
        if (v.lists > 0 && !v.cleared) ++uncleared;
        for (int w = 0; w < 2; ++w)
            if (v.lists > 0 && (!v.reset[w] || v.last[w] != 0.0f)) ++unreset;
    }
    const int late_lists = g_late_lists, late_volumes = g_late_volumes;
    plat_mutex_unlock(&g_lock);
    std::printf("    %d sessions (%d ended by a restart), %lld updates sent, %d lists; %d lists and %d volumes "
                "after the end, %d lists never cleared, %d whispered clients not reset last; %d sessions the "
                "flood missed\n",
                sessions, restarts, flood.sent.load(), lists, late_lists, late_volumes, uncleared, unreset,
                unreached);
    CHECK_EQ_INT(late_lists, 0);
    CHECK_EQ_INT(late_volumes, 0);
    CHECK_EQ_INT(uncleared, 0);
    CHECK_EQ_INT(unreset, 0);
    CHECK(unreached < sessions / 10); // the flood reached the sessions
}

int g_sessions = 1000;

void case_session_ends_during_a_whisper_and_position_flood() { run(g_sessions); }

const check::Case kCases[] = {
    {"session_ends_during_a_whisper_and_position_flood", case_session_ends_during_a_whisper_and_position_flood},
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
