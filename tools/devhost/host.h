// The devhost as the voice client: its host table, and the plug-in's life
// cycle and events as the voice client runs them.
#ifndef QEM_DEVHOST_HOST_H
#define QEM_DEVHOST_HOST_H

#include "host/ts3_host.h"
#include "hostkit/plugin_module.h"

#include <string>

namespace devhost {

// The host table: every entry the plug-in may call records the call in the
// shared state and shows it; every other entry says which one was called.
TS3Functions host_table();
// Marks the calling thread as the voice client's own (the main thread).
void host_set_main_thread();

// The plug-in as the voice client runs it.
struct Plugin {
    PluginModule m;
    bool loaded = false, running = false;
};
// Load and identity checks. On failure prints one error line and returns
// false with the exit code to use in *code.
bool plugin_open(Plugin *p, const std::string &path, int *code);
bool plugin_start(Plugin *p, int *code); // table, plug-in ID, init
void plugin_stop(Plugin *p);             // shutdown and unload

// Connection events: status 1 to 4 on a new connection / status 0 and its
// removal from the connection list.
void server_connect(Plugin *p, uint64 handler);
void server_disconnect(Plugin *p, uint64 handler);
// The talk-status event for a client on the first connection (the one the
// plug-in's session acts on): TALK_ON is status 1, TALK_WHISPER status 1
// with isReceivedWhisper 1, TALK_OFF status 0.
void talk_status(Plugin *p, anyID client, int talk);

} // namespace devhost

#endif
