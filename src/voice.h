// Voice control: the game's messages turned into host calls (positions,
// volumes, the whisper list, filters), the voice session they act on, and
// the channel back to the game client. The unit knows the host and the
// filter bank; its messages come in and its output goes out through the
// calls and the channel the plug-in gives it.
#ifndef QEM_VOICE_H
#define QEM_VOICE_H

#include "host/ts3_host.h"
#include "plugin_version.h" // QEM_PLUGIN_VERSION, from the build's project version

// The voice range of a message that gives none, or none above 0 (metres);
// the quietest volume modifier (dB) and what a muffled voice loses (dB).
constexpr float DEFAULT_VOICE_RANGE = 15.0f;
constexpr float MIN_VOLUME_DB = -40.0f;
constexpr float MUFFLE_ATTENUATION_DB = 15.0f;
// The longest player-list element that is read (bytes); the whisper list's
// size.
constexpr int PLAYER_ENTRY_MAX = 1023;
constexpr int MAX_WHISPER_CLIENTS = 64;

// The plug-in's name, which the state message carries too (a literal, so
// that messages are written with it at compile time), and the number of the
// protocol back to the game client.
#define QEM_PLUGIN_NAME "QEM Voice"
constexpr int VOICE_PROTOCOL = 1;

// The channel back to the game client: the state and the talking events go
// out through it (the plug-in fills it with its server's output calls).
// subscribe(state, length): the connection whose message is being handled
// asks for states and events, with its first state; is_subscribed(): 1 while
// the current connection has asked (a hint, never waits, takes no lock);
// post_state / post_event: a state or event of at most VOICE_POST_MAX bytes
// for a connection that asked. Each returns 0 when done, -1 otherwise; the
// unit ignores what they return. A null entry does nothing.
struct VoiceGameChannel {
    int (*subscribe)(const char *state, int length);
    int (*is_subscribed)(void);
    int (*post_state)(const char *text, int length);
    int (*post_event)(const char *text, int length);
};
// The longest state or event text the channel takes.
constexpr int VOICE_POST_MAX = 192;

// The channel the unit writes to from now on (null: none, nothing goes out);
// `channel` stays unchanged while set. [host main thread] before the
// channel's server runs.
void voice_set_channel(const VoiceGameChannel *channel);

// Starts the voice session on the first connection of the host's list, with
// `table` (the plug-in's copy of the host table for this run, which stays
// unchanged while any thread of the run may read it). A session that is
// active is ended first, as voice_shutdown ends it. Calls the host without
// holding a lock.
// [host event thread] on a connection's status "established".
void voice_init(const TS3Functions *table);

// Ends the voice session: clears the host's whisper list, resets the volume
// of every whispered client and forgets the session. Does nothing when no
// session is active.
// [host event thread] on a disconnect (voice_unload ends it in shutdown).
void voice_shutdown(void);

// Handles one game message of connection `conn` (the server's
// number of it), a NUL-terminated text: positionUpdate, whisperUpdate,
// audioFilter, hello or letThrough (tried in this order); anything else is
// dropped. Hello asks for the state and the talking events, and with
// "gate":true for the gate (voice_gate.h), which letThrough feeds.
// voice_process_message is the same for connection 0. [server thread] no
// allocation.
void voice_connection_message(unsigned conn, const char *text);
void voice_process_message(const char *text);

// Connection `conn` has ended. One that said hello leaves nothing it set:
// the whisper list is emptied (at the host as soon as the own client is
// known), every client it set above the lowest volume (-40 dB) on the
// session's connection, in this session or an earlier one, or whose whisper
// a session end put back to the host's volume, is set back to it, and every
// filter it set is taken off. One that never said hello leaves all as it
// is. `act` 0 (the server stops) leaves the undoing to voice_unload.
// [server thread]
void voice_connection_ended(unsigned conn, int act);

// The plug-in unloads, after the server has stopped: what a connection that
// said hello set is undone as at its end, the whispered clients of such a
// connection go to the lowest volume, then the session ends as
// voice_shutdown ends it. Never waits for the server thread.
// [host main thread] in shutdown.
void voice_unload(void);

// The host's talk status of `client` on connection `handler` changed: a
// talking event for the game client when it said hello and `handler` is the
// session's connection. TS3_STATUS_TALKING is talking, TS3_STATUS_NOT_TALKING
// and TS3_STATUS_TALKING_WHILE_DISABLED are not; other values are ignored.
// [host event thread] only queues: never waits, never calls the host, and
// takes no lock that message handling holds (the session's connection is
// read from an atomic word).
void voice_talk_status(uint64 handler, int status, int isReceivedWhisper, anyID client);

// Value lookup by the first `"key":` at or after `text`, blanks and tabs
// skipped after the colon. A missing key reads as 0, false or 0.0. Number
// conversion does not depend on the C locale; json_get_int takes a digit run
// beyond the int range modulo 2^32. [any thread]
int json_get_int(const char *text, const char *key);
int json_get_bool(const char *text, const char *key);
float json_get_float(const char *text, const char *key);

#endif
