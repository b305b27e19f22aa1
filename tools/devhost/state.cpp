/*
 * Keeps the shared State, its mutex and the start time as file-local globals that other code
 * reaches through the functions here. state() and known_clients() take no lock themselves, so the
 * caller holds it for as long as it uses the reference. now() counts on a steady clock, so a
 * change of the system time does not shift it.
 */
#include "state.h"

#include "platform/platform.h"

#include <chrono>
#include <set>

namespace devhost {

namespace {

plat_mutex g_lock;
State *g_state = new State(); // never freed: a late plug-in thread may still call the host
const auto g_start = std::chrono::steady_clock::now();

} // namespace

void lock() { plat_mutex_lock(&g_lock); }
void unlock() { plat_mutex_unlock(&g_lock); }
State &state() { return *g_state; }

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now() - g_start).count();
}

const char *level_name(int level) {
    switch (level) {
    case LEVEL_UNHEARD: return "-";
    case LEVEL_NONE: return "none";
    case LEVEL_LIGHT: return "light";
    case LEVEL_MUFFLED: return "muffled";
    case LEVEL_VEHICLE: return "vehicle";
    case LEVEL_RADIO: return "radio";
    case LEVEL_SILENT: return "silent";
    default: return "unrecognised";
    }
}

const char *talk_name(int talk) { return talk == TALK_ON ? "talking" : talk == TALK_WHISPER ? "whispers" : ""; }

std::vector<anyID> known_clients() {
    State &s = state();
    // The set drops duplicates and sorts: clients (1, 7) and (2, 7) with a watched 5 give 5, 7.
    std::set<anyID> ids;
    for (const auto &c : s.clients) ids.insert(c.first.second);
    for (anyID id : s.watched) ids.insert(id);
    for (const auto &v : s.voices) ids.insert(v.first);
    for (const auto &w : s.whisper)
        for (anyID id : w.second) ids.insert(id);
    for (const auto &t : s.talk) ids.insert(t.first);
    for (const auto &t : s.game.talk) ids.insert(t.first);
    return std::vector<anyID>(ids.begin(), ids.end());
}

} // namespace devhost
