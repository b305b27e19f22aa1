// Pieces shared by the benchmarks: the game messages they send and a host
// function table whose ten used entries do nothing but count.
#ifndef QEM_BENCH_COMMON_H
#define QEM_BENCH_COMMON_H

#include "host/ts3_host.h"
#include "hostkit/host_table.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// A positionUpdate as the game client writes it: the local player, the range
// and `players` nearby players, every third one muffled and every fifth in a
// vehicle. Client IDs are 2 to players + 1.
inline std::string position_message(int players) {
    std::string text = "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":-1034.52,\"y\":-2733.18,"
                       "\"z\":13.76},\"direction\":{\"x\":0.7071,\"y\":0.7071,\"z\":0.0},"
                       "\"isInVehicle\":true},\"voiceRange\":15.0,\"nearbyPlayers\":[";
    for (int i = 0; i < players; ++i) {
        char entry[256];
        std::snprintf(entry, sizeof entry,
                      "%s{\"tsClientId\":%d,\"x\":%.2f,\"y\":%.2f,\"z\":13.76,\"distance\":%.2f,"
                      "\"muffled\":%s,\"isInVehicle\":%s}",
                      i ? "," : "", i + 2, -1030.0 + i * 0.25, -2730.0 - i * 0.5, (i % 20) * 0.8,
                      i % 3 == 0 ? "true" : "false", i % 5 == 0 ? "true" : "false");
        text += entry;
    }
    return text + "]}";
}

// The small message: one client's filter.
inline std::string audio_filter_message() { return "{\"type\":\"audioFilter\",\"clientId\":12,\"filter\":\"radio\"}"; }

// Calls made through the counting table (relaxed: read after the stream has
// been synchronised with a ping).
struct HostCounters {
    std::atomic<unsigned long long> listener{0}; // systemset3DListenerAttributes: one per positionUpdate
    std::atomic<unsigned long long> placed{0};   // channelset3DAttributes: one per handled player
};

inline HostCounters &counters() {
    static HostCounters c;
    return c;
}

// The table: the ten entries the plug-in calls; the other slots do nothing
// (the plug-in never calls them).
struct CountingHost {
    static inline uint64 handler_list[2] = {1, 0};
    static unsigned freeMemory(void *) { return 0; }
    static unsigned logMessage(const char *, int, const char *, uint64) { return 0; }
    static unsigned setClientVolumeModifier(uint64, anyID, float) { return 0; }
    static unsigned systemset3DListenerAttributes(uint64, const TS3_VECTOR *, const TS3_VECTOR *,
                                                  const TS3_VECTOR *) {
        counters().listener.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    static unsigned systemset3DSettings(uint64, float, float) { return 0; }
    static unsigned channelset3DAttributes(uint64, anyID, const TS3_VECTOR *) {
        counters().placed.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    static unsigned requestClientSetWhisperList(uint64, anyID, const uint64 *, const anyID *, const char *) {
        return 0;
    }
    static unsigned getClientID(uint64, anyID *id) {
        *id = 1;
        return 0;
    }
    static unsigned getServerConnectionHandlerList(uint64 **out) {
        *out = handler_list;
        return 0;
    }
    static void printMessageToCurrentTab(const char *) {}
    static void unused(int) {}
};

inline TS3Functions counting_table() { return host_table<CountingHost>(); }

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

} // namespace bench

#endif
