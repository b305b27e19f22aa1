/*
 * Plays the host for a plug-in under test. Each used table entry describes its call in a HostCall
 * and passes it to record(), which stores it, tells the listener and may sleep; then the entry
 * answers, in two cases from g_answers. Tests work from the other side through the recorder
 * functions: they configure answers and read back copies of the calls. Both sides share the call
 * list, answers, counter and keep flag under g_lock, while the listener is an atomic read outside
 * it.
 */
#include "host_recorder.h"

#include "hostkit/host_table.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

plat_mutex g_lock;
std::vector<HostCall> g_calls;
HostAnswers g_answers;
int g_unfreed = 0;
bool g_keep = true;

// In a function that returns a shared value, the copy is made before the destructor unlocks, so
// callers get a consistent snapshot.
struct Guard {
    Guard() { plat_mutex_lock(&g_lock); }
    ~Guard() { plat_mutex_unlock(&g_lock); }
};

std::atomic<void (*)(const HostCall &)> g_listener{nullptr};

// A kept call is stored before the listener runs, so a listener that asks calls() finds it there.
// Listener and sleep both come after the lock is released: the listener can use the recorder's
// functions, and a blocked entry does not hold up calls on other threads.
void record(const HostCall &c) {
    int block = 0;
    {
        Guard g;
        if (g_keep) g_calls.push_back(c);
        if (g_answers.block_index == c.index) block = g_answers.block_ms;
    }
    if (auto listener = g_listener.load()) listener(c);
    if (block > 0) plat_sleep_ms(block);
}

// The table's entries: each records its call and answers as configured.
struct RecordingHost {
    static unsigned freeMemory(void *p) {
        HostCall c;
        c.index = QEM_TS3_INDEX(freeMemory);
        record(c);
        // A null pointer is recorded but leaves the count alone. The memory must come from malloc,
        // as the handler list does.
        if (p) {
            Guard g;
            --g_unfreed;
            free(p);
        }
        return 0;
    }

    static unsigned logMessage(const char *text, int level, const char *channel, uint64 id) {
        HostCall c;
        c.index = QEM_TS3_INDEX(logMessage);
        c.text = text ? text : "(null)";
        c.level = level;
        c.channel = channel ? channel : "(null)";
        c.log_id = id;
        record(c);
        return 0;
    }

    static unsigned setClientVolumeModifier(uint64 h, anyID client, float v) {
        HostCall c;
        c.index = QEM_TS3_INDEX(setClientVolumeModifier);
        c.handler = h;
        c.client = client;
        c.value[0] = v;
        record(c);
        return 0;
    }

    static unsigned systemset3DListenerAttributes(uint64 h, const TS3_VECTOR *p, const TS3_VECTOR *f,
                                               const TS3_VECTOR *u) {
        HostCall c;
        c.index = QEM_TS3_INDEX(systemset3DListenerAttributes);
        c.handler = h;
        // A null vector stays at zero, so the record cannot tell it from a vector of zeros.
        if (p) c.vec[0] = *p;
        if (f) c.vec[1] = *f;
        if (u) c.vec[2] = *u;
        record(c);
        return 0;
    }

    static unsigned systemset3DSettings(uint64 h, float distance, float rolloff) {
        HostCall c;
        c.index = QEM_TS3_INDEX(systemset3DSettings);
        c.handler = h;
        c.value[0] = distance;
        c.value[1] = rolloff;
        record(c);
        return 0;
    }

    static unsigned channelset3DAttributes(uint64 h, anyID client, const TS3_VECTOR *p) {
        HostCall c;
        c.index = QEM_TS3_INDEX(channelset3DAttributes);
        c.handler = h;
        c.client = client;
        if (p) c.vec[0] = *p;
        record(c);
        return 0;
    }

    static unsigned requestClientSetWhisperList(uint64 h, anyID client, const uint64 *channels,
                                             const anyID *clients, const char *rc) {
        HostCall c;
        c.index = QEM_TS3_INDEX(requestClientSetWhisperList);
        c.handler = h;
        c.client = client;
        c.channels_null = channels == nullptr;
        c.return_code_null = rc == nullptr;
        // Keeps a null list apart from one that starts with 0, as both leave c.list empty.
        c.list_null = clients == nullptr;
        // The host reads the list up to its 0; 65 entries is the plug-in's most.
        for (int i = 0; clients && i < 65 && clients[i] != 0; ++i) c.list.push_back(clients[i]);
        record(c);
        return 0;
    }

    static unsigned getClientID(uint64 h, anyID *out) {
        HostCall c;
        c.index = QEM_TS3_INDEX(getClientID);
        c.handler = h;
        record(c);
        // Locked only after record() has returned, so answers set while this entry sleeps already
        // apply to this call. On a configured error *out is not written.
        Guard g;
        if (g_answers.get_client_id_result != 0) return g_answers.get_client_id_result;
        if (out) *out = g_answers.own_client_id;
        return 0;
    }

    static unsigned getServerConnectionHandlerList(uint64 **out) {
        HostCall c;
        c.index = QEM_TS3_INDEX(getServerConnectionHandlerList);
        record(c);
        Guard g;
        if (g_answers.handler_list_result != 0) return g_answers.handler_list_result;
        // Success without a list: *out is left as the caller set it, and nothing is counted as
        // unfreed.
        if (g_answers.handler_list_null || !out) return 0;
        size_t n = g_answers.handlers.size();
        // One extra element holds the closing 0: handlers {1} gives the two elements 1, 0. malloc
        // pairs with the free() in freeMemory.
        uint64 *list = static_cast<uint64 *>(malloc((n + 1) * sizeof(uint64)));
        if (!list) return 1;
        for (size_t i = 0; i < n; ++i) list[i] = g_answers.handlers[i];
        list[n] = 0;
        ++g_unfreed;
        *out = list;
        return 0;
    }

    static void printMessageToCurrentTab(const char *text) {
        HostCall c;
        c.index = QEM_TS3_INDEX(printMessageToCurrentTab);
        c.text = text ? text : "(null)";
        record(c);
    }

    // The plug-in must never call the other slots.
    static void unused(int index) {
        fprintf(stderr, "host table entry %d called, which the plug-in must never call\n", index);
        fflush(stderr);
        abort();
    }
};

} // namespace

// Floats print with %.9g, enough digits to tell any two different values apart. Lines built in buf
// are cut at 511 characters, so a very long log text loses its end; the chat text is joined as a
// string and stays whole.
std::string HostCall::describe() const {
    char buf[512];
    switch (index) {
    case QEM_TS3_INDEX(freeMemory): return "freeMemory";
    case QEM_TS3_INDEX(logMessage):
        snprintf(buf, sizeof buf, "logMessage(\"%s\", %d, \"%s\", %llu)", text.c_str(), level,
                 channel.c_str(), (unsigned long long)log_id);
        return buf;
    case QEM_TS3_INDEX(setClientVolumeModifier):
        snprintf(buf, sizeof buf, "setClientVolumeModifier(%llu, %u, %.9g)",
                 (unsigned long long)handler, client, value[0]);
        return buf;
    case QEM_TS3_INDEX(systemset3DListenerAttributes):
        snprintf(buf, sizeof buf,
                 "systemset3DListenerAttributes(%llu, (%.9g, %.9g, %.9g), (%.9g, %.9g, %.9g), "
                 "(%.9g, %.9g, %.9g))",
                 (unsigned long long)handler, vec[0].x, vec[0].y, vec[0].z, vec[1].x, vec[1].y,
                 vec[1].z, vec[2].x, vec[2].y, vec[2].z);
        return buf;
    case QEM_TS3_INDEX(systemset3DSettings):
        snprintf(buf, sizeof buf, "systemset3DSettings(%llu, %.9g, %.9g)",
                 (unsigned long long)handler, value[0], value[1]);
        return buf;
    case QEM_TS3_INDEX(channelset3DAttributes):
        snprintf(buf, sizeof buf, "channelset3DAttributes(%llu, %u, (%.9g, %.9g, %.9g))",
                 (unsigned long long)handler, client, vec[0].x, vec[0].y, vec[0].z);
        return buf;
    case QEM_TS3_INDEX(requestClientSetWhisperList): {
        std::string l = list_null ? "null" : "[";
        if (!list_null) {
            for (size_t i = 0; i < list.size(); ++i) l += (i ? ", " : "") + std::to_string(list[i]);
            // The list was stored without its closing 0, so it is put back here: entries 2 and 3
            // print as [2, 3, 0].
            l += ", 0]";
        }
        snprintf(buf, sizeof buf, "requestClientSetWhisperList(%llu, %u, %s, %s, %s)",
                 (unsigned long long)handler, client, channels_null ? "null" : "channels",
                 l.c_str(), return_code_null ? "null" : "code");
        return buf;
    }
    case QEM_TS3_INDEX(getClientID):
        snprintf(buf, sizeof buf, "getClientID(%llu)", (unsigned long long)handler);
        return buf;
    case QEM_TS3_INDEX(getServerConnectionHandlerList): return "getServerConnectionHandlerList";
    case QEM_TS3_INDEX(printMessageToCurrentTab): return "printMessageToCurrentTab(\"" + text + "\")";
    default: return "entry " + std::to_string(index);
    }
}

namespace recorder {

TS3Functions table() { return host_table<RecordingHost>(); }

// The listener stays set; clear it with set_listener(nullptr). Lists still out are forgotten, not
// freed: one handed back after the reset takes the count to -1.
void reset() {
    Guard g;
    g_calls.clear();
    g_answers = HostAnswers();
    g_unfreed = 0;
    g_keep = true;
}

void set_answers(const HostAnswers &a) {
    Guard g;
    g_answers = a;
}

HostAnswers get_answers() {
    Guard g;
    return g_answers;
}

std::vector<HostCall> calls() {
    Guard g;
    return g_calls;
}

std::vector<HostCall> calls_of(int index) {
    Guard g;
    std::vector<HostCall> out;
    for (const HostCall &c : g_calls)
        if (c.index == index) out.push_back(c);
    return out;
}

// A call already past the load in record() may still run the old listener after this returns.
void set_listener(void (*listener)(const HostCall &call)) { g_listener.store(listener); }

void set_keep_calls(bool keep) {
    Guard g;
    g_keep = keep;
}

int unfreed_lists() {
    Guard g;
    return g_unfreed;
}

} // namespace recorder
