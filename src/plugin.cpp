// The plug-in's face towards the voice client: the fifteen entry points, the
// copy of the host's function table and the life cycle from init to unload.
#include "host/ts3_host.h"

#include "audio_filter.h"
#include "audio_filter_gate.h"
#include "voice.h"
#include "websocket.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The plug-in's fixed port on 127.0.0.1, and its texts; its name and version
// are QEM_PLUGIN_NAME and QEM_PLUGIN_VERSION (voice.h; the version comes from
// the build's project version).
constexpr int WS_PORT = 17814;
constexpr const char *PLUGIN_AUTHOR = "Kobaltwerk";
constexpr const char *PLUGIN_DESCRIPTION =
    "Proximity Voice Plugin fuer Velmora (FiveM). Nutzt Whisper-Listen und 3D Spatial Audio "
    "fuer realistischen Voice Chat.";
constexpr const char *PLUGIN_COMMAND_KEYWORD = "qem";
constexpr const char *LOG_CHANNEL = QEM_PLUGIN_NAME;
constexpr int MESSAGE_BUFFER_SIZE = 128;

// The host's table, a copy per run in a slot of its own: a server thread
// that outlived a stop may still read its run's copy while the next run's
// ts3plugin_setFunctionPointers writes, so a slot is written only while no
// thread holds it (tableHolds: a run's server thread, from its start to its
// last act). `ts3` is the current run's copy; it changes only on the host's
// main thread, between runs. Null when every slot was held.
constexpr int TABLE_SLOTS = 4;
static TS3Functions tables[TABLE_SLOTS];
static std::atomic<int> tableHolds[TABLE_SLOTS];
static TS3Functions *ts3 = &tables[0];

static void release_table(void *hold) { static_cast<std::atomic<int> *>(hold)->fetch_sub(1); }

// The plug-in ID's copy, kept until unload.
static char *pluginID = nullptr;

static void plugin_log(const char *text, int level) {
    if (ts3 && ts3->logMessage) ts3->logMessage(text, level, LOG_CHANNEL, 0);
}

static void plugin_chat(const char *text) {
    if (ts3 && ts3->printMessageToCurrentTab) ts3->printMessageToCurrentTab(text);
}

// A request the server refused, shown in the voice client's log.
static void on_ws_log(const char *line) {
    char message[WS_LOG_LINE_MAX + 16];
    snprintf(message, sizeof message, "QEM Voice: %s", line);
    plugin_log(message, TS3_LOG_WARNING);
}

static void on_ws_message(const char *text, int length, unsigned connection) {
    (void)length; // the message ends at its first NUL
    voice_connection_message(connection, text);
}

static void on_ws_connection_end(unsigned connection, int current) { voice_connection_ended(connection, current); }

// The two units meet here only: the server delivers the game's messages to
// the voice unit, which answers through the server's output.
static const ws_callbacks kServerCallbacks = {on_ws_message, on_ws_connection_end, on_ws_log};
static const VoiceGameChannel kGameChannel = {ws_server_subscribe, ws_server_is_subscribed, ws_server_post_state,
                                              ws_server_post_event};
static_assert(VOICE_POST_MAX == WS_POST_MAX, "the voice unit's texts are the server's longest posts");

extern "C" {

const char *ts3plugin_name(void) { return QEM_PLUGIN_NAME; }
const char *ts3plugin_version(void) { return QEM_PLUGIN_VERSION; }
int ts3plugin_apiVersion(void) { return TS3_PLUGIN_API_VERSION; }
const char *ts3plugin_author(void) { return PLUGIN_AUTHOR; }
const char *ts3plugin_description(void) { return PLUGIN_DESCRIPTION; }

void ts3plugin_setFunctionPointers(const struct TS3Functions funcs) {
    // The current slot again when no thread holds it, else a free one.
    const int current = ts3 ? (int)(ts3 - tables) : 0;
    ts3 = nullptr;
    for (int i = 0; i < TABLE_SLOTS && !ts3; ++i) {
        const int slot = (current + i) % TABLE_SLOTS;
        if (tableHolds[slot].load() == 0) ts3 = &tables[slot];
    }
    if (ts3) *ts3 = funcs;
}

int ts3plugin_init(void) {
    char message[MESSAGE_BUFFER_SIZE];
    if (!ts3) return 1; // every table slot is still read by an earlier run's thread
    plugin_log("QEM Voice: Plugin initialisiert (v" QEM_PLUGIN_VERSION ")", TS3_LOG_INFO);
    audio_filter_init();
    std::atomic<int> *hold = &tableHolds[ts3 - tables];
    hold->fetch_add(1);
    ws_server_on_thread_end(release_table, hold);
    voice_set_channel(&kGameChannel);
    if (ws_server_start(WS_PORT, kServerCallbacks) != 0) {
        hold->fetch_sub(1);
        snprintf(message, sizeof message, "QEM Voice: WebSocket Server konnte nicht auf Port %d gestartet werden!",
                 WS_PORT);
        plugin_log(message, TS3_LOG_ERROR);
        plugin_chat("[QEM Voice] FEHLER: WebSocket Server Start fehlgeschlagen!");
        return 1;
    }
    // U+2014, the em dash, as UTF-8.
    snprintf(message, sizeof message, "[QEM Voice] Plugin geladen \xE2\x80\x94 v" QEM_PLUGIN_VERSION " (WS Port: %d)",
             WS_PORT);
    plugin_chat(message);
    return 0;
}

void ts3plugin_shutdown(void) {
    plugin_log("QEM Voice: Plugin wird entladen, stoppe WebSocket Server...", TS3_LOG_INFO);
    ws_server_stop();
    voice_unload();
    audio_filter_reset_all();
    if (pluginID) {
        free(pluginID);
        pluginID = nullptr;
    }
}

void ts3plugin_registerPluginID(const char *id) {
    if (!id) return;
    size_t len = strlen(id) + 1;
    char *copy = static_cast<char *>(malloc(len));
    if (copy) memcpy(copy, id, len);
    free(pluginID); // a second registration replaces the first copy
    pluginID = copy;
}

int ts3plugin_offersConfigure(void) { return 0; }
const char *ts3plugin_commandKeyword(void) { return PLUGIN_COMMAND_KEYWORD; }

void ts3plugin_onConnectStatusChangeEvent(uint64 serverConnectionHandlerID, int newStatus, unsigned int errorNumber) {
    (void)errorNumber;
    if (newStatus == TS3_STATUS_CONNECTION_ESTABLISHED) {
        plugin_log("QEM Voice: Verbunden mit Server", TS3_LOG_INFO);
        if (!ts3) return;
        voice_init(ts3);
        anyID own = 0;
        if (!ts3->getClientID || ts3->getClientID(serverConnectionHandlerID, &own) != 0) return;
        char message[MESSAGE_BUFFER_SIZE];
        snprintf(message, sizeof message, "[QEM Voice] Verbunden (Client-ID: %d)", (int)own);
        plugin_chat(message);
    } else if (newStatus == TS3_STATUS_DISCONNECTED) {
        plugin_log("QEM Voice: Getrennt vom Server", TS3_LOG_INFO);
        voice_shutdown();
    }
}

void ts3plugin_onClientMoveEvent(uint64 serverConnectionHandlerID, anyID clientID, uint64 oldChannelID,
                                 uint64 newChannelID, int visibility, const char *moveMessage) {
    (void)serverConnectionHandlerID;
    (void)clientID;
    (void)oldChannelID;
    (void)newChannelID;
    (void)visibility;
    (void)moveMessage;
}

void ts3plugin_onTalkStatusChangeEvent(uint64 serverConnectionHandlerID, int status, int isReceivedWhisper,
                                       anyID clientID) {
    voice_talk_status(serverConnectionHandlerID, status, isReceivedWhisper, clientID);
}

void ts3plugin_onEditPlaybackVoiceDataEvent(uint64 serverConnectionHandlerID, anyID clientID, short *samples,
                                            int sampleCount, int channels) {
    // The gate keeps out what a gated page did not let through on its
    // connection; the filter bank, keyed by client ID alone, runs the rest.
    audio_gate_process(serverConnectionHandlerID, clientID, samples, sampleCount, channels);
}

} // extern "C"
