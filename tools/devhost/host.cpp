/*
 * Plays the voice client for a plug-in: it hands over a table of host functions, runs the load,
 * init, shutdown and unload steps, and raises connection and talk events. Calls go out through the
 * plug-in's module and come back through the table, where the handlers update the shared state and
 * pass a text line and JSON to one recording function. The shared state is touched under a Guard,
 * while the plug-in's own functions run with that lock released, so the host calls they cause can
 * take it on whichever thread they arrive. The expected order is main thread marked, open, start,
 * events, stop.
 */
#include "host.h"

#include "game_link.h"
#include "hostkit/host_table.h"
#include "platform/platform.h"
#include "platform/platform_tools.h"
#include "state.h"
#include "view.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>

namespace devhost {

namespace {

// Holds 0 until host_set_main_thread runs; until then a host call is taken for one from the
// plug-in's server thread and counted as a game call.
std::atomic<uintptr_t> g_main_thread{0};
bool on_main_thread() { return plat_thread_self() == g_main_thread.load(); }

// Lists handed out by getServerConnectionHandlerList and not yet freed.
std::set<void *> *g_lists = new std::set<void *>();

// Connection 1 is the usual case and gets no suffix; connection 2 gives " (connection 2)".
std::string on_conn(uint64 h) { return h == 1 ? "" : fmt(" (connection %llu)", (unsigned long long)h); }

// One decimal is enough for positions, but direction vectors have small components that it would
// round away: 0.04 would read 0.0. Those go through vecg, which prints 0.04 and keeps a plain 1
// short.
std::string vec1(const TS3_VECTOR &v) { return fmt("(%.1f, %.1f, %.1f)", v.x, v.y, v.z); }
std::string vecg(const TS3_VECTOR &v) { return fmt("(%g, %g, %g)", v.x, v.y, v.z); }

// Shows one host call and counts it; under the lock. A call for a game
// message is the first sign of a game client that the poll has not seen
// yet: it is shown before the call.
void record(int index, const char *name, const std::string &line, const Json &j, Line kind = Line::Log) {
    // The thread decides who caused the call: what does not run on the marked main thread counts
    // as work for a game message.
    State &s = state();
    bool game = !on_main_thread();
    // The count is negative before the first look and 0 when nobody was found, so both cases look
    // again. Once a client is counted, host calls no longer cost a read of the TCP table; a later
    // change is left to the regular poll.
    if (game && s.game_connections <= 0) game_connections_poll();
    ++s.calls;
    if (game) {
        ++s.game_calls;
        s.last_game_call = now();
    }
    // The members keep a fixed order: time, call and index first, then the call's own members from
    // j, then the thread.
    Json head;
    head.num("t", now()).str("call", name).integer("index", index).merge(j).str("thread", game ? "server" : "host");
    emit(line, head.done(), kind);
}

// Frees only pointers that are still in g_lists. The erase happens before the free, so a second
// call with the same pointer finds nothing, frees nothing and returns 1, as do null and foreign
// pointers.
unsigned h_freeMemory(void *p) {
    try {
        Guard g;
        bool known = p && g_lists->erase(p) == 1;
        if (known) {
            free(p);
            --state().unfreed_lists;
        }
        record(QEM_TS3_INDEX(freeMemory), "freeMemory",
               known ? "host: freeMemory (connection list released)"
                     : "host: freeMemory with a pointer the host did not hand out (ignored)",
               Json().boolean("known", known));
        // The result is 0 for a released list and 1 for an ignored pointer, the same split that
        // the JSON member "known" shows.
        return known ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// Accepts a null text, shown as "(null)", and a null channel, written as JSON null. A level other
// than error, warning or info keeps its number in the line. As in the other handlers, the
// catch-all keeps C++ exceptions from passing through the function table into the plug-in.
unsigned h_logMessage(const char *text, int level, const char *channel, uint64 id) {
    try {
        Guard g;
        std::string t = text ? text : "(null)";
        std::string kind = level == TS3_LOG_ERROR     ? "error"
                           : level == TS3_LOG_WARNING ? "warning"
                           : level == TS3_LOG_INFO    ? "info"
                                                      : fmt("level %d", level);
        Json j;
        j.str("text", t).integer("level", level);
        if (channel)
            j.str("channel", channel);
        else
            j.null("channel");
        j.integer("logId", (long long)id);
        record(QEM_TS3_INDEX(logMessage), "logMessage", "[log " + kind + "] " + t, j);
    } catch (...) {}
    return 0;
}

unsigned h_setClientVolumeModifier(uint64 h, anyID client, float value) {
    try {
        Guard g;
        // The row is keyed by connection and client and is created on first use. It is the same
        // row that channelset3DAttributes fills, so volume and position each have their own has_
        // flag to tell a value that was set from a default.
        ClientRow &r = state().clients[{h, client}];
        r.has_volume = true;
        r.volume = value;
        record(QEM_TS3_INDEX(setClientVolumeModifier), "setClientVolumeModifier",
               fmt("host: client %u: volume %.1f dB", client, value) + on_conn(h),
               Json().integer("handler", (long long)h).integer("client", client).num("value", value), Line::TableOnly);
    } catch (...) {}
    return 0;
}

// Keeps one listener for the whole host, together with the connection it was set on; a call for
// another connection replaces it. channelset3DAttributes compares that connection before it works
// out a distance.
unsigned h_systemset3DListenerAttributes(uint64 h, const TS3_VECTOR *p, const TS3_VECTOR *f, const TS3_VECTOR *u) {
    try {
        Guard g;
        State &s = state();
        s.has_listener = true;
        s.listener_handler = h;
        // A null vector is stored as zeros, while the line and the JSON still say null, so the
        // output tells a missing vector from a real (0, 0, 0).
        const TS3_VECTOR zero = {0, 0, 0};
        s.listener_pos = p ? *p : zero;
        s.listener_fwd = f ? *f : zero;
        s.listener_up = u ? *u : zero;
        std::string line = "host: listener at " + (p ? vec1(*p) : std::string("(null)")) + " facing " +
                           (f ? vecg(*f) : std::string("(null)"));
        // The up vector is left out of the line when it is exactly (0, 1, 0); a tilted or null one
        // is shown. The JSON carries it in both cases.
        if (!u || u->x != 0 || u->y != 1 || u->z != 0) line += " up " + (u ? vecg(*u) : std::string("(null)"));
        Json j;
        j.integer("handler", (long long)h);
        if (p)
            j.vec("position", *p);
        else
            j.null("position");
        if (f)
            j.vec("forward", *f);
        else
            j.null("forward");
        if (u)
            j.vec("up", *u);
        else
            j.null("up");
        record(QEM_TS3_INDEX(systemset3DListenerAttributes), "systemset3DListenerAttributes", line + on_conn(h), j,
               Line::TableOnly);
    } catch (...) {}
    return 0;
}

unsigned h_systemset3DSettings(uint64 h, float distance, float rolloff) {
    try {
        Guard g;
        // Settings are kept per connection, and a later call for the same connection overwrites
        // the earlier pair.
        state().settings_3d[h] = {distance, rolloff};
        record(QEM_TS3_INDEX(systemset3DSettings), "systemset3DSettings",
               fmt("host: 3D settings of connection %llu: distance factor %g, rolloff %g", (unsigned long long)h,
                   distance, rolloff),
               Json().integer("handler", (long long)h).num("distanceFactor", distance).num("rolloffScale", rolloff));
    } catch (...) {}
    return 0;
}

// Stores the client's position and, when it can, shows how far the client is from the listener. A
// null position is recorded but leaves the row's earlier position and has_pos as they were.
unsigned h_channelset3DAttributes(uint64 h, anyID client, const TS3_VECTOR *p) {
    try {
        Guard g;
        State &s = state();
        ClientRow &r = s.clients[{h, client}];
        std::string line = fmt("host: client %u at ", client);
        Json j;
        j.integer("handler", (long long)h).integer("client", client);
        if (p) {
            r.has_pos = true;
            r.pos = *p;
            line += vec1(*p);
            j.vec("position", *p);
            // Coordinates of different connections have nothing to do with each other, so the
            // distance appears only when the listener was set on this same connection.
            if (s.has_listener && s.listener_handler == h) {
                // Widened to double before subtracting. With the listener at (1, 0, 1) and the
                // client at (4, 0, 5), the differences are 3, 0 and 4 and the line ends in "5.0
                // from the listener".
                double dx = (double)p->x - s.listener_pos.x, dy = (double)p->y - s.listener_pos.y,
                       dz = (double)p->z - s.listener_pos.z;
                line += fmt(", %.1f from the listener", std::sqrt(dx * dx + dy * dy + dz * dz));
            }
        } else {
            line += "(null)";
            j.null("position");
        }
        record(QEM_TS3_INDEX(channelset3DAttributes), "channelset3DAttributes", line + on_conn(h), j, Line::TableOnly);
    } catch (...) {}
    return 0;
}

// Replaces the connection's whisper list as a whole. A null clients pointer and a list that starts
// with 0 both leave an empty list in the state; the text and the JSON (null against []) keep them
// apart.
unsigned h_requestClientSetWhisperList(uint64 h, anyID client, const uint64 *channels, const anyID *clients,
                                       const char *rc) {
    try {
        Guard g;
        std::vector<anyID> list;
        bool terminated = true;
        if (clients) {
            // The host reads the list up to its 0; the plug-in sends at most 64 IDs.
            int i = 0;
            while (i < 65 && clients[i] != 0) list.push_back(clients[i++]);
            // The bound is tested before the entry is read, so at most 65 entries are touched.
            // With 64 IDs and a 0 the loop stops at i = 64, which counts as terminated; with 65
            // nonzero entries it stops at i = 65 and the list is marked as not terminated.
            terminated = i < 65;
        }
        state().whisper[h] = list;
        std::string ids, json_ids = "[";
        for (size_t i = 0; i < list.size(); ++i) {
            ids += (i ? ", " : "") + std::to_string(list[i]);
            json_ids += (i ? "," : "") + std::to_string(list[i]);
        }
        json_ids += "]";
        std::string line = "host: whisper list -> " + (clients ? ids : std::string("(cleared)"));
        if (clients && list.empty()) line += "(empty list: the host takes it as cleared)";
        if (!terminated) line += " ... (not 0-terminated within 65 entries)";
        if (channels) line += " (with a channel list)";
        if (rc) line += " (with a return code)";
        Json j;
        j.integer("handler", (long long)h).integer("client", client);
        if (channels)
            j.str("channels", "given");
        else
            j.null("channels");
        if (clients)
            j.raw("clients", json_ids);
        else
            j.null("clients");
        if (rc)
            j.str("returnCode", rc);
        else
            j.null("returnCode");
        // The member is written only in the bad case; its absence means that the 0 was found or
        // that no list was given.
        if (!terminated) j.boolean("terminated", false);
        record(QEM_TS3_INDEX(requestClientSetWhisperList), "requestClientSetWhisperList", line + on_conn(h), j);
    } catch (...) {}
    return 0;
}

// Answers from the list of connections, with error 1 for an unknown one. The state's
// fail_client_id switch forces the error for a known connection too, so the plug-in's failure path
// can be tried.
unsigned h_getClientID(uint64 h, anyID *out) {
    try {
        Guard g;
        State &s = state();
        unsigned result = 1;
        anyID id = 0;
        std::string why;
        if (s.fail_client_id) {
            why = " (set to fail)";
        } else {
            // Set ahead of the search and used only if the result is still 1 after it.
            why = " (no such connection)";
            for (const ServerConn &c : s.conns)
                if (c.handler == h) {
                    result = 0;
                    id = c.own_id;
                }
        }
        // On an error *out is left untouched, so the caller has to look at the result first. A
        // null out is tolerated and still gives result 0.
        if (result == 0 && out) *out = id;
        Json j;
        j.integer("handler", (long long)h).integer("result", result);
        if (result == 0) j.integer("clientId", id);
        record(QEM_TS3_INDEX(getClientID), "getClientID",
               fmt("host: getClientID(%llu) -> ", (unsigned long long)h) +
                   (result == 0 ? std::to_string(id) : "error 1" + why),
               j);
        return result;
    } catch (...) {
        return 1;
    }
}

// Gives the caller a 0-terminated list that it owns until it passes it to freeMemory. The pointer
// goes into g_lists and unfreed_lists goes up by one; h_freeMemory undoes both, so the counter
// shows the lists still held by the plug-in.
unsigned h_getServerConnectionHandlerList(uint64 **out) {
    try {
        Guard g;
        State &s = state();
        Json j;
        // Both causes return 1 without allocating. If the switch is set and out is null as well,
        // the line names the missing pointer.
        if (s.fail_handler_list || !out) {
            record(QEM_TS3_INDEX(getServerConnectionHandlerList), "getServerConnectionHandlerList",
                   "host: connection list -> error 1" + std::string(out ? " (set to fail)" : " (no place to write it)"),
                   j.integer("result", 1));
            return 1;
        }
        size_t n = s.conns.size();
        // One entry more than there are connections, for the closing 0: connections 1 and 2 give
        // {1, 2, 0}, and no connections give {0}. It comes from malloc because h_freeMemory
        // releases it with free.
        uint64 *list = static_cast<uint64 *>(malloc((n + 1) * sizeof(uint64)));
        if (!list) return 1;
        std::string ids, json_ids = "[";
        for (size_t i = 0; i < n; ++i) {
            list[i] = s.conns[i].handler;
            ids += (i ? ", " : "") + std::to_string(list[i]);
            json_ids += (i ? "," : "") + std::to_string(list[i]);
        }
        list[n] = 0;
        g_lists->insert(list);
        ++s.unfreed_lists;
        *out = list;
        record(QEM_TS3_INDEX(getServerConnectionHandlerList), "getServerConnectionHandlerList",
               "host: connection list -> " + (n ? ids : std::string("(none)")),
               j.integer("result", 0).raw("handlers", json_ids + "]"));
        return 0;
    } catch (...) {
        return 1;
    }
}

void h_printMessageToCurrentTab(const char *text) {
    try {
        Guard g;
        std::string t = text ? text : "(null)";
        record(QEM_TS3_INDEX(printMessageToCurrentTab), "printMessageToCurrentTab", "[chat] " + t,
               Json().str("text", t));
    } catch (...) {}
}

// Stands in for the table entries without a handler here: the call is recorded with its index, so
// the output names the entry the plug-in tried to use.
void h_unused(int index) {
    try {
        Guard g;
        record(index, "unknown",
               fmt("host: the plug-in called table entry %d, which the devhost does not provide", index),
               Json().boolean("provided", false));
    } catch (...) {}
}

// The entries for the toolkit's table builder.
struct DevHost {
    static constexpr auto freeMemory = h_freeMemory;
    static constexpr auto logMessage = h_logMessage;
    static constexpr auto setClientVolumeModifier = h_setClientVolumeModifier;
    static constexpr auto systemset3DListenerAttributes = h_systemset3DListenerAttributes;
    static constexpr auto systemset3DSettings = h_systemset3DSettings;
    static constexpr auto channelset3DAttributes = h_channelset3DAttributes;
    static constexpr auto requestClientSetWhisperList = h_requestClientSetWhisperList;
    static constexpr auto getClientID = h_getClientID;
    static constexpr auto getServerConnectionHandlerList = h_getServerConnectionHandlerList;
    static constexpr auto printMessageToCurrentTab = h_printMessageToCurrentTab;
    static void unused(int index) { h_unused(index); }
};

} // namespace

// Has to run on the main thread itself, before the plug-in makes host calls, because record
// compares the calling thread with this value.
void host_set_main_thread() { g_main_thread = plat_thread_self(); }

// The leading :: selects the toolkit's template, which this function's own name would otherwise
// hide inside the namespace.
TS3Functions host_table() { return ::host_table<DevHost>(); }

// ---- the plug-in's life cycle --------------------------------------------------

bool plugin_open(Plugin *p, const std::string &path, int *code) {
    // Loads the library, then checks its interface number before asking for anything else. Each
    // failure sets *code to 2 and leaves p->loaded false, so a later plugin_stop does nothing.
    std::string error;
    *p = Plugin();
    if (!plugin_load(path, &p->m, &error)) {
        // The first 20 characters of the loader's message tell a library that loaded but lacks
        // something from other load errors, so this text has to stay in step with the loader's
        // wording.
        if (error.compare(0, 20, "the library does not") == 0)
            error_line(path + " is not a voice client plug-in: " + error);
        else
            error_line(error);
        *code = 2;
        return false;
    }
    p->loaded = true;
    int api = p->m.apiVersion();
    if (api != TS3_PLUGIN_API_VERSION) {
        error_line(fmt("%s is a plug-in for interface %d; the voice client loads interface %d only", path.c_str(), api,
                       TS3_PLUGIN_API_VERSION));
        plugin_unload(&p->m);
        p->loaded = false;
        *code = 2;
        return false;
    }
    // Asked before the lock is taken, like the other calls into the plug-in. Null strings are
    // accepted and shown as "(null)".
    const char *name = p->m.name(), *version = p->m.version(), *author = p->m.author();
    Guard g;
    State &s = state();
    s.plugin_path = path;
    s.plugin_name = name ? name : "(null)";
    s.plugin_version = version ? version : "(null)";
    note(fmt("loaded %s: %s %s (interface %d) by %s", path.c_str(), s.plugin_name.c_str(), s.plugin_version.c_str(),
             api, author ? author : "(null)"),
         Json()
             .str("event", "loaded")
             .str("path", path)
             .str("name", s.plugin_name)
             .str("version", s.plugin_version)
             .integer("apiVersion", api));
    return true;
}

// The table and the ID are handed over before init, because init may already call the host. A
// nonzero result from init sets *code to 1, against 2 for a file that could not be used at all.
bool plugin_start(Plugin *p, int *code) {
    p->m.setFunctionPointers(host_table());
    p->m.registerPluginID("qem-devhost");
    if (p->m.init() != 0) {
        // The voice client unloads a plug-in whose init failed.
        p->m.shutdown();
        plugin_unload(&p->m);
        // Marks the module as gone, so that plugin_stop does not shut it down and unload it a
        // second time.
        p->loaded = false;
        error_line(fmt("the plug-in could not start its WebSocket server on 127.0.0.1:%d: another "
                       "program holds the port (a voice client with the plug-in, or a devhost)",
                       kPluginPort));
        *code = 1;
        return false;
    }
    p->running = true;
    Guard g;
    state().plugin_running = true;
    note(fmt("plug-in running; the game client connects to ws://127.0.0.1:%d", kPluginPort),
         Json().str("event", "ready").integer("port", kPluginPort));
    return true;
}

// Can be called after a failed open or start, or twice: without a loaded module it returns at
// once. Shutdown runs only if init succeeded, and before the unload, while the plug-in's code is
// still in memory.
void plugin_stop(Plugin *p) {
    if (!p->loaded) return;
    if (p->running) p->m.shutdown();
    plugin_unload(&p->m);
    p->loaded = p->running = false;
    Guard g;
    state().plugin_running = false;
    note("plug-in unloaded", Json().str("event", "unloaded"));
}

// Adds the connection to the list first and raises the events afterwards, so getClientID and the
// connection list already answer for it while the plug-in handles them. A connection that is
// already listed gets a notice and no events. With the plug-in not running, the connection is
// still added, without events.
void server_connect(Plugin *p, uint64 handler) {
    anyID own;
    {
        Guard g;
        State &s = state();
        for (const ServerConn &c : s.conns)
            if (c.handler == handler) {
                note(fmt("connection %llu is already established", (unsigned long long)handler),
                     Json().str("event", "notice").str("text", "already connected"));
                return;
            }
        // Connection 1 gets first_own_id itself and each further handler the next ID, wrapped into
        // 1 to 65535. With first_own_id 65535, connection 1 gets 65534 % 65535 + 1 = 65535 and
        // connection 2 gets 65535 % 65535 + 1 = 1.
        own = (anyID)((s.first_own_id + handler - 2) % 65535 + 1); // never 0
        s.conns.push_back({handler, own});
        note(fmt("the voice client connects to a server on connection %llu (own client ID %u)",
                 (unsigned long long)handler, own),
             Json().str("event", "connect").integer("handler", (long long)handler).integer("clientId", own));
    }
    // As the voice client reports it: connecting, connected, establishing,
    // established.
    if (p->running)
        for (int status = 1; status <= TS3_STATUS_CONNECTION_ESTABLISHED; ++status)
            p->m.onConnectStatusChangeEvent(handler, status, 0);
}

// Works in three steps: check under the lock, raise the event without it, then remove the entry
// under the lock again. Removing it earlier would make getClientID fail inside the plug-in's
// handler.
void server_disconnect(Plugin *p, uint64 handler) {
    {
        Guard g;
        State &s = state();
        bool found = false;
        for (const ServerConn &c : s.conns) found = found || c.handler == handler;
        if (!found) {
            note(fmt("connection %llu is not established", (unsigned long long)handler),
                 Json().str("event", "notice").str("text", "not connected"));
            return;
        }
        note(fmt("the voice client disconnects connection %llu", (unsigned long long)handler),
             Json().str("event", "disconnect").integer("handler", (long long)handler));
    }
    // The connection still answers during its disconnect event.
    if (p->running) p->m.onConnectStatusChangeEvent(handler, TS3_STATUS_DISCONNECTED, 0);
    Guard g;
    // Searched afresh, since the lock was released for the event and an earlier index might no
    // longer fit.
    std::vector<ServerConn> &conns = state().conns;
    for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i].handler == handler) {
            // Talk states are keyed by client alone and belong to the first connection, so they go
            // with it. After connection 1 of {1, 2} is removed, connection 2 is first and later
            // talk events go there, starting from an empty map.
            if (i == 0) state().talk.clear(); // nobody talks on a connection that is gone
            conns.erase(conns.begin() + (long)i);
            break;
        }
}

} // namespace devhost

namespace devhost {

// The voice client's talk status values (a third, 2, talking while the
// client's voice is disabled, is not raised by the devhost).
const int kNotTalking = 0, kTalking = 1;

// Updates the state and shows the event before the plug-in hears of it. The handler is copied out
// under the lock, because the event is raised after the lock is released.
void talk_status(Plugin *p, anyID client, int talk) {
    uint64 handler;
    const int status = talk == TALK_OFF ? kNotTalking : kTalking;
    const int whisper = talk == TALK_WHISPER ? 1 : 0;
    {
        Guard g;
        State &s = state();
        // Nothing is stored in either case. If both apply, the notice names the plug-in that is
        // not running.
        if (!p->running || s.conns.empty()) {
            note(!p->running ? "the plug-in is not running: no talk event" : "no server connection: no talk event",
                 Json().str("event", "notice").str("text", !p->running ? "not running" : "not connected"));
            return;
        }
        handler = s.conns[0].handler;
        if (talk == TALK_OFF)
            s.talk.erase(client);
        else
            s.talk[client] = talk;
        note(fmt("the voice client reports client %u %s", client,
                 talk == TALK_OFF  ? "not talking"
                 : talk == TALK_ON ? "talking"
                                   : "whispering to us") +
                 (handler == 1 ? std::string() : fmt(" on connection %llu", (unsigned long long)handler)),
             Json()
                 .str("event", "talking")
                 .integer("handler", (long long)handler)
                 .integer("client", client)
                 .integer("status", status)
                 .integer("isReceivedWhisper", whisper));
    }
    p->m.onTalkStatusChangeEvent(handler, status, whisper, client);
}

} // namespace devhost
