// Voice control: the game message dispatcher and its JSON scanners, the
// positional update, and the voice session with the local whisper list.
#ifndef QEM_VOICE_H
#define QEM_VOICE_H

#include "host/ts3_host.h"

#define DEFAULT_VOICE_RANGE 15.0f
#define MIN_VOLUME_DB (-40.0f)
#define MUFFLE_ATTENUATION_DB 15.0f
#define PLAYER_ENTRY_MAX 1023
#define MAX_WHISPER_CLIENTS 64

// The plug-in's name and version, which the state message carries too, and
// the number of the protocol back to the game client.
#define QEM_PLUGIN_NAME "QEM Voice"
#define QEM_PLUGIN_VERSION "0.1.0"
#define VOICE_PROTOCOL 1

// Starts the voice session on the first connection of the host's list, with
// `table` (the plug-in's copy of the host table, which lives as long as the
// library). A session that is active is ended first, as voice_shutdown ends
// it. [host event thread]
void voice_init(const TS3Functions *table);

// Ends the voice session: clears the host's whisper list, resets the volume
// of every whispered client and forgets the session. Does nothing when no
// session is active. [host event thread, unload]
void voice_shutdown(void);

// Handles one game message, a NUL-terminated text: positionUpdate,
// whisperUpdate, audioFilter or hello (tried in this order); anything else is
// dropped. Hello asks for the state and the talking events. [server thread]
void voice_process_message(const char *text);

// The host's talk status of `client` on connection `handler` changed: a
// talking event for the game client when it said hello and `handler` is the
// session's connection. Status 1 is talking, 0 and 2 (talking while the
// microphone is off) are not; other values are ignored. Only queues: never
// waits. [host thread]
void voice_talk_status(uint64 handler, int status, int isReceivedWhisper, anyID client);

// Value lookup by the first `"key":` at or after `text`, blanks and tabs
// skipped after the colon. A missing key reads as 0, false or 0.0. Number
// conversion does not depend on the C locale; json_get_int takes a digit run
// beyond the int range modulo 2^32. [any thread]
int json_get_int(const char *text, const char *key);
int json_get_bool(const char *text, const char *key);
float json_get_float(const char *text, const char *key);

#endif
