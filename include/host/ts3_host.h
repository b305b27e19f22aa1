/*
 * The voice client's plug-in interface, version 26, as far as QEM Voice
 * uses it: the host's basic types, its function table and the fifteen entry
 * points that the plug-in exports. Declarations only, no code.
 *
 * The table is 230 function pointers. Only the ten entries that the plug-in
 * calls carry a name and a signature; every other slot is a reserved entry
 * that the plug-in copies and never calls. Each named entry notes its index
 * and the threads it is called from. After the table: the entry points, each
 * with the thread it is called on and its contract, and their names in one
 * list (QEM_TS3_ENTRY_POINTS).
 *
 * The header is C as well as C++, so its constants are macros.
 */
#ifndef QEM_HOST_TS3_HOST_H
#define QEM_HOST_TS3_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t uint64;      /* server connection handler ID; 0 = none */
typedef unsigned short anyID; /* client ID on one server connection */

typedef struct TS3_VECTOR {
    float x;
    float y; /* the host's y axis points up */
    float z;
} TS3_VECTOR;

#define TS3_PLUGIN_API_VERSION 26
#define TS3_FUNCTION_COUNT 230

#define TS3_LOG_ERROR 1
#define TS3_LOG_WARNING 2
#define TS3_LOG_INFO 4

/* Connection statuses (ts3plugin_onConnectStatusChangeEvent). */
#define TS3_STATUS_DISCONNECTED 0
#define TS3_STATUS_CONNECTION_ESTABLISHED 4

/* Talk statuses (ts3plugin_onTalkStatusChangeEvent); the last is talking
 * while the microphone is off, so nobody hears it. */
#define TS3_STATUS_NOT_TALKING 0
#define TS3_STATUS_TALKING 1
#define TS3_STATUS_TALKING_WHILE_DISABLED 2

/* A slot of the table that the plug-in never calls. */
typedef void (*TS3ReservedFunction)(void);

typedef struct TS3Functions {
    TS3ReservedFunction reserved_0_4[5];

    /* [5] releases memory that the host allocated (the array of entry 96).
     * [voice session start] */
    unsigned int (*freeMemory)(void *pointer);

    /* [6] one line in the host's log: text, level (1 error, 4 information),
     * channel, log ID. [host threads] */
    unsigned int (*logMessage)(const char *logMessage, int severity, const char *channel, uint64 logID);

    TS3ReservedFunction reserved_7_38[32];

    /* [39] 0.0 leaves the client's voice unchanged, lower is quieter (dB).
     * [server thread, voice session end] */
    unsigned int (*setClientVolumeModifier)(uint64 serverConnectionHandlerID, anyID clientID, float value);

    TS3ReservedFunction reserved_40_41[2];

    /* [42] places the listener. [server thread] */
    unsigned int (*systemset3DListenerAttributes)(uint64 serverConnectionHandlerID, const TS3_VECTOR *position,
                                                  const TS3_VECTOR *forward, const TS3_VECTOR *up);

    TS3ReservedFunction reserved_43;

    /* [44] 3D sound settings of a connection. [voice session start] */
    unsigned int (*systemset3DSettings)(uint64 serverConnectionHandlerID, float distanceFactor, float rolloffScale);

    /* [45] places one client's voice. [server thread] */
    unsigned int (*channelset3DAttributes)(uint64 serverConnectionHandlerID, anyID clientID,
                                           const TS3_VECTOR *position);

    TS3ReservedFunction reserved_46_57[12];

    /* [58] the own voice goes to the listed clients: channel list always
     * null, client list 0-terminated or null (null lists clear the whisper
     * list), return code always null. [server thread, voice session end] */
    unsigned int (*requestClientSetWhisperList)(uint64 serverConnectionHandlerID, anyID clientID,
                                                const uint64 *targetChannelIDArray, const anyID *targetClientIDArray,
                                                const char *returnCode);

    TS3ReservedFunction reserved_59_72[14];

    /* [73] writes the own client ID on that connection; nonzero result means
     * no ID. [host event threads, server thread] */
    unsigned int (*getClientID)(uint64 serverConnectionHandlerID, anyID *result);

    TS3ReservedFunction reserved_74_95[22];

    /* [96] writes a host-allocated array of handler IDs whose first element
     * is a handler ID (0 = none); release it with entry 5.
     * [voice session start] */
    unsigned int (*getServerConnectionHandlerList)(uint64 **result);

    TS3ReservedFunction reserved_97_184[88];

    /* [185] shows UTF-8 text in the chat tab in front. [host threads] */
    void (*printMessageToCurrentTab)(const char *message);

    TS3ReservedFunction reserved_186_229[44];
} TS3Functions;

#ifdef __cplusplus
} /* extern "C" */

/* The table's layout is the host's ABI: pin its size and every used index. */
#    define QEM_TS3_INDEX(member) ((int)(offsetof(TS3Functions, member) / sizeof(void *)))
static_assert(sizeof(TS3ReservedFunction) == sizeof(void *), "function pointers are one word");
static_assert(sizeof(TS3Functions) == TS3_FUNCTION_COUNT * sizeof(void *), "230 entries");
static_assert(QEM_TS3_INDEX(freeMemory) == 5, "freeMemory at 5");
static_assert(QEM_TS3_INDEX(logMessage) == 6, "logMessage at 6");
static_assert(QEM_TS3_INDEX(setClientVolumeModifier) == 39, "setClientVolumeModifier at 39");
static_assert(QEM_TS3_INDEX(systemset3DListenerAttributes) == 42, "systemset3DListenerAttributes at 42");
static_assert(QEM_TS3_INDEX(systemset3DSettings) == 44, "systemset3DSettings at 44");
static_assert(QEM_TS3_INDEX(channelset3DAttributes) == 45, "channelset3DAttributes at 45");
static_assert(QEM_TS3_INDEX(requestClientSetWhisperList) == 58, "requestClientSetWhisperList at 58");
static_assert(QEM_TS3_INDEX(getClientID) == 73, "getClientID at 73");
static_assert(QEM_TS3_INDEX(getServerConnectionHandlerList) == 96, "getServerConnectionHandlerList at 96");
static_assert(QEM_TS3_INDEX(printMessageToCurrentTab) == 185, "printMessageToCurrentTab at 185");
static_assert(sizeof(TS3_VECTOR) == 12, "three floats");
extern "C" {
#endif

/*
 * The entry points. QEM_PLUGIN_EXPORT marks them for export from the
 * library; everything else in the library stays hidden. Each notes the
 * thread the host calls it on and what it promises.
 */
#if defined(_WIN32)
#    ifdef QEM_BUILDING_PLUGIN
#        define QEM_PLUGIN_EXPORT __declspec(dllexport)
#    else
#        define QEM_PLUGIN_EXPORT
#    endif
#elif defined(__GNUC__)
#    define QEM_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#    define QEM_PLUGIN_EXPORT
#endif

/* The plug-in's identity: static texts and numbers, the same on every call.
 * [host main thread] any time after loading, also before init. */
QEM_PLUGIN_EXPORT const char *ts3plugin_name(void);
QEM_PLUGIN_EXPORT const char *ts3plugin_version(void);
/* TS3_PLUGIN_API_VERSION: a host of another version refuses the library. */
QEM_PLUGIN_EXPORT int ts3plugin_apiVersion(void);
QEM_PLUGIN_EXPORT const char *ts3plugin_author(void);
QEM_PLUGIN_EXPORT const char *ts3plugin_description(void);

/* The host's table, copied whole; the copy lives as long as the library and
 * every thread only reads it afterwards.
 * [host main thread] after loading, before init. */
QEM_PLUGIN_EXPORT void ts3plugin_setFunctionPointers(const struct TS3Functions funcs);

/* Starts the plug-in: the filter bank and the WebSocket server with its
 * thread. 0: loaded, the server listens on 127.0.0.1; 1: refused (the server
 * could not start, the port being taken), no thread of the plug-in runs and
 * the error is in the log and the chat tab. The host calls shutdown in
 * either case. [host main thread] after setFunctionPointers. */
QEM_PLUGIN_EXPORT int ts3plugin_init(void);

/* Undoes everything init and the session started, in this order: stops the
 * server (its sockets closed, its queue discarded) and waits at most 3000 ms
 * for its thread, ends the voice session (the host's whisper list cleared,
 * whispered volumes back), puts every filter slot back to none, frees the
 * copy of the plug-in ID. After a refused init too. A server thread still
 * inside a message after the wait ends on its own and keeps the library
 * mapped until then, so the host may unload it at once.
 * [host main thread] never alongside init. */
QEM_PLUGIN_EXPORT void ts3plugin_shutdown(void);

/* The plug-in's ID, copied and kept until shutdown; a second call replaces
 * the copy. [host main thread] after setFunctionPointers. */
QEM_PLUGIN_EXPORT void ts3plugin_registerPluginID(const char *id);

/* 0: no configuration dialog. [host main thread] */
QEM_PLUGIN_EXPORT int ts3plugin_offersConfigure(void);
/* The chat command keyword, a static text. [host main thread] */
QEM_PLUGIN_EXPORT const char *ts3plugin_commandKeyword(void);

/* TS3_STATUS_CONNECTION_ESTABLISHED starts the voice session on the host's
 * first connection, TS3_STATUS_DISCONNECTED ends it; other statuses change
 * nothing. Calls the host without holding a lock of the plug-in's.
 * [host event thread] while the server thread may handle a message. */
QEM_PLUGIN_EXPORT void ts3plugin_onConnectStatusChangeEvent(uint64 serverConnectionHandlerID, int newStatus,
                                                            unsigned int errorNumber);

/* Does nothing. [host event thread] */
QEM_PLUGIN_EXPORT void ts3plugin_onClientMoveEvent(uint64 serverConnectionHandlerID, anyID clientID,
                                                   uint64 oldChannelID, uint64 newChannelID, int visibility,
                                                   const char *moveMessage);

/* A talk status (TS3_STATUS_NOT_TALKING, _TALKING, _TALKING_WHILE_DISABLED)
 * becomes a talking event for a game client that asked for them; only
 * queued, never waited on. [host event thread] no host calls. */
QEM_PLUGIN_EXPORT void ts3plugin_onTalkStatusChangeEvent(uint64 serverConnectionHandlerID, int status,
                                                         int isReceivedWhisper, anyID clientID);

/* Filters one decoded voice block of a remote client in place at the
 * client's filter level (audio_filter_process: sampleCount values, or
 * sampleCount left/right pairs when channels > 1).
 * [playback thread] no allocation, no locks, no host calls. */
QEM_PLUGIN_EXPORT void ts3plugin_onEditPlaybackVoiceDataEvent(uint64 serverConnectionHandlerID, anyID clientID,
                                                              short *samples, int sampleCount, int channels);

/*
 * The fifteen entry points' names without the ts3plugin_ prefix, one per
 * line: the one list that the export map (qem_voice.map, which the build
 * writes from it), the artifact check (tests/check_artifact.sh) and the host
 * toolkit's loader read. X(name) for each.
 */
#define QEM_TS3_ENTRY_POINTS(X)   \
    X(name)                       \
    X(version)                    \
    X(apiVersion)                 \
    X(author)                     \
    X(description)                \
    X(setFunctionPointers)        \
    X(init)                       \
    X(shutdown)                   \
    X(registerPluginID)           \
    X(offersConfigure)            \
    X(commandKeyword)             \
    X(onConnectStatusChangeEvent) \
    X(onClientMoveEvent)          \
    X(onTalkStatusChangeEvent)    \
    X(onEditPlaybackVoiceDataEvent)

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
