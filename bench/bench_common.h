// Pieces shared by the benchmarks: the game messages they send and a host
// function table whose ten used entries do nothing but count.
#ifndef QEM_BENCH_COMMON_H
#define QEM_BENCH_COMMON_H

#include "host/ts3_host.h"
#include "hostkit/host_table.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// A number as JSON.stringify writes a double: the shortest digits that read
// back as the same double (std::to_chars without a precision gives the same
// digits), laid out as ECMAScript's Number::toString lays them out: plain
// digits for a decimal exponent from -7 to 20, else d.ddde+n / d.ddde-n.
inline std::string js_number(double v) {
    if (v == 0) return "0"; // -0 too
    char sci[64];
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const std::string s(sci, r.ptr); // [-]d[.ddd]e[+-]nn
    std::string out = s[0] == '-' ? "-" : "";
    const size_t first = out.size(), e = s.find('e');
    std::string digits = s.substr(first, 1) + (e > first + 1 ? s.substr(first + 2, e - first - 2) : "");
    const int k = (int)digits.size(), n = std::atoi(s.c_str() + e + 1) + 1; // value = 0.digits * 10^n
    if (k <= n && n <= 21) return out + digits + std::string((size_t)(n - k), '0');
    if (0 < n && n <= 21) return out + digits.substr(0, (size_t)n) + "." + digits.substr((size_t)n);
    if (-6 < n && n <= 0) return out + "0." + std::string((size_t)-n, '0') + digits;
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    return out + "e" + (n - 1 < 0 ? "-" : "+") + std::to_string(n - 1 < 0 ? 1 - n : n - 1);
}

// How a message writes its numbers:
//   Game   as a game's page writes them: the engine's 32-bit float
//          coordinates, facings and distances, through JSON.stringify (most
//          of them 16 or 17 significant digits: -988.0440063476562);
//   Short  two decimals (%.2f: -1034.52), as a hand-written test sends.
enum class Numbers { Game, Short };

inline const char *numbers_name(Numbers n) { return n == Numbers::Game ? "game" : "short"; }

// A positionUpdate as the game client writes it: the local player, the range
// and `players` nearby players, every third one muffled and every fifth in a
// vehicle. Client IDs are 2 to players + 1.
//
// Game numbers: the players have walked a seeded random walk of 32-bit
// float steps from around the listener (a float position, as the engine
// keeps it); the facing is a unit vector of floats, the distance the float
// length of the difference. Short numbers: the fixed layout of a test
// message, spread by the player's index.
inline std::string position_message(int players, Numbers numbers = Numbers::Game) {
    std::string text;
    if (numbers == Numbers::Short) {
        text = "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":-1034.52,\"y\":-2733.18,"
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
    uint32_t r = 0x2545F491u;
    auto uniform = [&r] { // [-1, 1)
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return (float)((double)r / 2147483648.0 - 1.0);
    };
    const float lx = -988.044f, ly = -2720.2768f, lz = 14.68159f;
    const float heading = 2.8f + 0.1f * uniform();
    const float fx = std::cos(heading), fy = std::sin(heading);
    auto num = [](float f) { return js_number((double)f); };
    text = "{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":" + num(lx) + ",\"y\":" + num(ly) +
           ",\"z\":" + num(lz) + "},\"direction\":{\"x\":" + num(fx) + ",\"y\":" + num(fy) +
           ",\"z\":" + num(-4.371139e-8f) + "},\"isInVehicle\":true},\"voiceRange\":" + js_number(15.0) +
           ",\"nearbyPlayers\":[";
    for (int i = 0; i < players; ++i) {
        float x = lx + 12.0f * uniform(), y = ly + 12.0f * uniform(), z = lz;
        for (int step = 0; step < 40; ++step) {
            x += 0.35f * uniform();
            y += 0.35f * uniform();
            z += 0.05f * uniform();
        }
        const float dx = x - lx, dy = y - ly, dz = z - lz;
        const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        text += std::string(i ? "," : "") + "{\"tsClientId\":" + std::to_string(i + 2) + ",\"x\":" + num(x) +
                ",\"y\":" + num(y) + ",\"z\":" + num(z) + ",\"distance\":" + num(distance) +
                ",\"muffled\":" + (i % 3 == 0 ? "true" : "false") + ",\"isInVehicle\":" +
                (i % 5 == 0 ? "true" : "false") + "}";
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

// The p-th quantile (0 to 1) of a sample, the nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

using Clock = std::chrono::steady_clock;

inline double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

} // namespace bench

#endif
