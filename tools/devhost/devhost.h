// qem-devhost: the plug-in in a command-line host. It loads the library as
// the voice client does, simulates its server connections and shows every
// call that the plug-in makes on the host, so that a game script can be
// tried without the voice client.
//
// Threads: the main thread plays the voice client's event and playback
// threads (entry points, connection events, voice blocks through the
// playback hook); the plug-in's own server thread calls the host table while
// it handles game messages. Everything shared lives in one State behind one
// lock, which is never held while the plug-in is called.
#ifndef QEM_DEVHOST_H
#define QEM_DEVHOST_H

#include "host/ts3_host.h"
#include "plugin_module.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace devhost {

const int kPluginPort = 17814;

// ---- filter levels as the devhost names them -------------------------------

enum : int {
    LEVEL_UNHEARD = -1,      // no voice block of this client has passed the hook yet
    LEVEL_NONE = 0,          // the block came back bit for bit unchanged
    LEVEL_LIGHT = 1,         // the plug-in's level numbers, for the names only
    LEVEL_MUFFLED = 2,
    LEVEL_VEHICLE = 3,
    LEVEL_RADIO = 4,
    LEVEL_UNRECOGNISED = 5,  // filtered, but like none of the known levels
};
const char *level_name(int level);

// ---- JSON output -------------------------------------------------------------

// One JSON object, built member by member in order.
struct Json {
    std::string s = "{";
    Json &str(const char *key, const std::string &value);
    Json &num(const char *key, double value);
    Json &integer(const char *key, long long value);
    Json &boolean(const char *key, bool value);
    Json &null(const char *key);
    Json &raw(const char *key, const std::string &json);
    Json &vec(const char *key, const TS3_VECTOR &v);
    std::string done() const { return s + "}"; }
};
std::string json_quote(const std::string &text);
std::string json_number(double v);      // shortest exact form; "NaN" etc. as strings
std::string fmt(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// ---- shared state ------------------------------------------------------------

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

struct State {
    // The simulated voice client; written by the main thread.
    std::vector<ServerConn> conns; // the host's connection list, in order
    bool fail_client_id = false;   // getClientID answers 1
    bool fail_handler_list = false; // getServerConnectionHandlerList answers 1
    anyID first_own_id = 42;       // connection N has own ID first_own_id + N - 1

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
    std::vector<anyID> watched;   // shown and voiced even without a host call
    bool voices_on = true;

    // Counters and the game client's connection.
    long long calls = 0, game_calls = 0; // all host calls / those on the plug-in's thread
    double last_game_call = -1;          // seconds since start
    int game_connections = -1;           // established TCP connections to the port; -1 unknown
    int unfreed_lists = 0;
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

// ---- output ------------------------------------------------------------------

enum class Mode { Plain, Live, Json, Quiet }; // Quiet: errors only
void output_start(Mode mode);
Mode output_mode();
// One event: its readable line and its JSON object. Call it under the lock.
void emit(const std::string &line, const std::string &json);
// A devhost event: "devhost: TEXT" / {"event":NAME,...}.
void note(const std::string &text, Json json);
// An error: one line on stderr (and {"event":"error"} in JSON mode).
void error_line(const std::string &text);
// Redraws the live table when something changed (main thread, no lock held).
void output_tick(bool force = false);
void output_end();
// The table as plain lines, for the "table" command and the live view.
std::vector<std::string> table_lines(int max_rows);

// ---- the host table ----------------------------------------------------------

TS3Functions host_table();
// Marks the calling thread as the voice client's own (the main thread).
void host_set_main_thread();

// ---- the loaded plug-in ------------------------------------------------------

// The plug-in as the voice client runs it: load, identity checks, table,
// plug-in ID, init. On failure prints one error line and returns false; the
// exit code to use is in *code.
struct Plugin {
    PluginModule m;
    bool loaded = false, running = false;
};
bool plugin_open(Plugin *p, const std::string &path, int *code);
bool plugin_start(Plugin *p, int *code); // table, ID, init
void plugin_stop(Plugin *p);             // shutdown and unload
// Connection events: status 4 on a new connection / status 0 and removal.
void server_connect(Plugin *p, uint64 handler);
void server_disconnect(Plugin *p, uint64 handler);

// ---- voices through the playback hook -------------------------------------------

const int kBlockFrames = 960; // 20 ms at 48000 Hz, as the voice client hands them
// Fills `frames` mono samples of a client's test voice from sample `start` on.
void test_voice(unsigned long long start, short *out, int frames);
// Names the level from one block of the test voice before and after the hook.
int classify_block(const short *in, const short *out, int frames);
// Pushes the next block of the client's test voice through the hook and
// notes what was heard: a filter line when the level changed, and with
// `talk` a line with the block's level before and after. Main thread.
void voice_block(Plugin *p, anyID client, bool talk);
// One block for every known client (at most kMaxVoices). Main thread.
void voice_tick(Plugin *p);
const int kMaxVoices = 64;
// The known client IDs, for voices and the table (under the lock).
std::vector<anyID> known_clients();
double rms(const short *s, int n);
// Response of the one-pole filters the plug-in documents, for the levels the
// devhost names (gain as a factor at frequency f, 48000 Hz).
double model_gain(int level, double f);

// ---- the game client's connection ---------------------------------------------

// Established TCP connections whose local end is 127.0.0.1:port, from the
// system's TCP table; -1 when the table cannot be read.
int tcp_connections_to(int port);

// ---- console ----------------------------------------------------------------

bool stdout_is_terminal();
bool terminal_size(int *rows, int *cols);
// Starts a thread that reads stdin lines into a queue.
void input_start();
// Takes the lines read so far; *eof once stdin has ended.
std::vector<std::string> input_take(bool *eof);
void interrupts_catch(); // Ctrl-C and SIGTERM set the flag below
bool interrupted();

// ---- subcommands ----------------------------------------------------------------

struct RunOptions {
    std::string plugin;
    Mode mode = Mode::Plain;
    bool force_plain = false;
    double seconds = -1;           // end after this long; -1: no limit
    long long exit_after_calls = -1; // end after this many game-message calls
    bool connect = true;
    bool demo = false, fast = false;
};
int run(RunOptions &o);                       // main.cpp
int preview(const std::string &plugin, const std::string &filter, const std::string &in,
            const std::string &out);          // preview.cpp
int response(const std::string &plugin, bool csv); // preview.cpp

// The demo's game client: a script stepped by the run loop.
struct DemoScript;
DemoScript *demo_create(bool fast);
// Runs what is due at `t` seconds; false once the script has ended.
bool demo_step(DemoScript *d, Plugin *p, double t);
void demo_summary(DemoScript *d);
void demo_destroy(DemoScript *d);

// A game client of the devhost's own on the plug-in's port (for the demo and
// the preview); connects with retries. null when it could not.
struct GameLink;
GameLink *game_link_open(std::string *error);
bool game_link_send(GameLink *g, const std::string &text); // and wait until handled
void game_link_close(GameLink *g);

std::string default_plugin_path();

} // namespace devhost

#endif
