// What the devhost knows, shared by its threads: the simulated voice client,
// what the plug-in told the host, what the test voices heard and what the
// devhost's own game client received.
//
// Threads: the main thread plays the voice client's event and playback
// threads (entry points, connection and talk events, voice blocks through
// the playback hook); the plug-in's server thread calls the host table while
// it handles game messages; the stdin reader and the devhost's own game
// client read on threads of their own. Everything shared lives in one State
// behind one lock, which is never held while the plug-in is called.
#ifndef QEM_DEVHOST_STATE_H
#define QEM_DEVHOST_STATE_H

#include "host/ts3_host.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace devhost {

const int kPluginPort = 17814;

// Filter levels as the devhost names them.
enum : int {
    LEVEL_UNHEARD = -1, // no voice block of this client has passed the hook yet
    LEVEL_NONE = 0,     // the block came back bit for bit unchanged
    LEVEL_LIGHT = 1,    // the plug-in's level numbers, for the names only
    LEVEL_MUFFLED = 2,
    LEVEL_VEHICLE = 3,
    LEVEL_RADIO = 4,
    LEVEL_UNRECOGNISED = 5, // filtered, but like none of the known levels
    LEVEL_SILENT = 6,       // the block came back as zeros: the gate kept the voice out
};
const char *level_name(int level);

// A client's talk status, as raised by the devhost or as the game client
// was told.
enum : int { TALK_OFF = 0, TALK_ON = 1, TALK_WHISPER = 2 };
const char *talk_name(int talk); // "", "talking", "whispers" (to us)

struct ServerConn {
    uint64 handler = 0;
    anyID own_id = 0;
};

struct ClientRow {
    bool has_pos = false;
    TS3_VECTOR pos = {0, 0, 0};
    bool has_volume = false;
    float volume = 0;
};

struct Voice {
    unsigned long long samples = 0; // samples of its test voice played so far
    int level = LEVEL_UNHEARD;      // as last heard through the hook
    double rms_in = 0, rms_out = 0; // of the last block
};

// The plug-in's state message as the devhost's own game client last read it.
struct GameView {
    bool hello = false;     // the devhost's game client said hello
    bool has_state = false; // and has received a state message
    bool session = false;
    long long client_id = 0, dropped = 0;
    long long received = 0;    // text messages received
    std::map<anyID, int> talk; // from talking messages
};

struct State {
    // The simulated voice client; written by the main thread.
    std::vector<ServerConn> conns;  // the host's connection list, in order
    bool fail_client_id = false;    // getClientID answers 1
    bool fail_handler_list = false; // getServerConnectionHandlerList answers 1
    anyID first_own_id = 42;        // connection N has own ID first_own_id + N - 1
    std::map<anyID, int> talk;      // talk status raised, on the first connection

    // The plug-in as the devhost sees it.
    std::string plugin_path, plugin_name, plugin_version;
    bool plugin_running = false; // init returned 0 and no shutdown since

    // What the plug-in told the host.
    bool has_listener = false;
    uint64 listener_handler = 0;
    TS3_VECTOR listener_pos = {0, 0, 0}, listener_fwd = {0, 0, 0}, listener_up = {0, 0, 0};
    std::map<std::pair<uint64, anyID>, ClientRow> clients;
    std::map<uint64, std::vector<anyID>> whisper; // per connection; empty: cleared
    std::map<uint64, std::pair<float, float>> settings_3d;

    // Heard through the playback hook, by client ID (the filter bank does not
    // know connections). Written by the main thread.
    std::map<anyID, Voice> voices;
    std::vector<anyID> watched; // shown and voiced even without a host call
    bool voices_on = true;

    // Counters and the game clients.
    long long calls = 0, game_calls = 0; // all host calls / those on the plug-in's thread
    double last_game_call = -1;          // seconds since start
    int game_connections = -1;           // established TCP connections to the port; -1 unknown
    std::vector<uint64_t> game_peers;    // their remote ends, as of the last look
    int unfreed_lists = 0;
    GameView game; // the devhost's own game client (the demo's)
};

// The lock around State and the output.
void lock();
void unlock();
struct Guard {
    Guard() { lock(); }
    ~Guard() { unlock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};
State &state(); // only under the lock

double now(); // seconds since the devhost started

// Every client ID the devhost knows of, in order (under the lock).
std::vector<anyID> known_clients();

} // namespace devhost

#endif
