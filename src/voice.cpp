// Voice control: the game message dispatcher and its JSON scanners, the
// positional update, and the voice session with the local whisper list.
//
// Messages are not parsed as JSON. The dispatcher and the scanners look for
// fixed patterns by plain substring search and read a value where a pattern
// ends; every pattern is built in a 64-byte buffer on the caller's stack.
// Nothing here allocates: the element copy of the positional update and the
// copies of the whisper list are stack buffers too.
//
// Threads and the session state
// -----------------------------
// The session state (activeServerHandler, ts3_funcs, whisperClients,
// whisperCount) is written by the host's event thread (voice_init,
// voice_shutdown) and read and written by the server thread (messages).
// sessionLock guards all of it together with sessionGeneration, a counter
// that changes whenever a session starts or ends. The lock is held only for
// short stretches of plain memory work and never while the host is called:
// the host may hold locks of its own while it calls us.
//
// - voice_init asks the host for its connections and releases the list
//   without the lock, then under the lock empties the whisper list, sets the
//   table and the handler and bumps the generation, then sets the 3D
//   settings without the lock.
// - voice_shutdown under the lock copies handler, table and whisper list and
//   clears the state (bumping the generation); the host calls that end the
//   session then walk that copy, without the lock.
// - The whisper update takes handler, table and generation under the lock,
//   asks the host for the own client ID without it, takes the lock again and
//   drops the update when the generation has moved on (the session it
//   checked has ended or started afresh); otherwise it edits the list and
//   copies the 0-terminated array, releases the lock and sends the copy.
// - The positional update takes handler and table once, under the lock, at
//   the start of the message and uses that pair throughout.
//
// The table a session points to is the plug-in's copy of the host table,
// which lives as long as the library, so calling through a snapshot taken
// before the session ended is safe. Such a message finishes on the
// connection it started on; no later message acts on the ended session.

#include "voice.h"

#include "audio_filter.h"
#include "platform/platform.h"

#include <limits>
#include <cstdint>
#include <cstdio>
#include <cstring>

static_assert(std::numeric_limits<float>::is_iec559, "volumes and positions are IEEE single precision");

#define PATTERN_SIZE 64

static plat_mutex sessionLock;
static uint64_t sessionGeneration;
static uint64 activeServerHandler;
static const TS3Functions *ts3_funcs;
static anyID whisperClients[MAX_WHISPER_CLIENTS + 1];
static int whisperCount;

// ---------------------------------------------------------------------------
// Scanners

// Fills `pattern` (PATTERN_SIZE bytes) by bounded formatting; a result
// longer than 63 characters is cut there.
static void voice_format_pattern(char *pattern, const char *format, const char *name) {
    snprintf(pattern, PATTERN_SIZE, format, name);
    pattern[PATTERN_SIZE - 1] = '\0'; // a C library that does not end a cut result
}

// The place right after the first `"key":` at or after `text`, with blanks
// and tabs skipped; null when the key is not there.
static const char *json_value_start(const char *text, const char *key) {
    char pattern[PATTERN_SIZE];
    voice_format_pattern(pattern, "\"%s\":", key);
    const char *at = strstr(text, pattern);
    if (at == nullptr) return nullptr;
    at += strlen(pattern);
    while (*at == ' ' || *at == '\t') ++at;
    return at;
}

// The decimal value of the digit run at *cursor, modulo 2^32; *cursor moves
// past the run.
static uint32_t voice_digit_run(const char **cursor) {
    const char *p = *cursor;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + (uint32_t)(*p - '0');
        ++p;
    }
    *cursor = p;
    return value;
}

// The int whose two's-complement bits are `bits`, without an
// implementation-defined conversion.
static int voice_int_from_bits(uint32_t bits) {
    if (bits <= 0x7FFFFFFFu) return (int)bits;
    return -(int)(~bits) - 1;
}

// The low 16 bits of a number taken from a message: a client ID, 0 for none.
static anyID voice_client_id(int value) { return (anyID)((unsigned)value & 0xFFFFu); }

int json_get_int(const char *text, const char *key) {
    const char *p = json_value_start(text, key);
    if (p == nullptr) return 0;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p; // blank, \t \n \v \f \r
    int negative = 0;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = voice_digit_run(&p);
    if (negative) value = 0u - value;
    return voice_int_from_bits(value);
}

int json_get_bool(const char *text, const char *key) {
    const char *p = json_value_start(text, key);
    if (p == nullptr) return 0;
    return (*p == 't' || *p == 'T') ? 1 : 0;
}

float json_get_float(const char *text, const char *key) {
    const char *p = json_value_start(text, key);
    if (p == nullptr) return 0.0f;
    // Read as a double with the decimal point whatever the process locale,
    // then rounded to the nearest float (out of range gives an infinity).
    return (float)plat_strtod_c(p, nullptr);
}

// ---------------------------------------------------------------------------
// Session snapshots

static void voice_session_get(uint64 *handler, const TS3Functions **funcs, uint64_t *generation) {
    plat_mutex_lock(&sessionLock);
    *handler = activeServerHandler;
    *funcs = ts3_funcs;
    if (generation != nullptr) *generation = sessionGeneration;
    plat_mutex_unlock(&sessionLock);
}

// ---------------------------------------------------------------------------
// Positional update

// Game vector (x, y, z) read from `from` on, as the host's (x, z, y): the
// game's z axis points up, the host's y axis does.
static TS3_VECTOR voice_read_vector(const char *from) {
    float x = json_get_float(from, "x");
    float y = json_get_float(from, "y");
    float z = json_get_float(from, "z");
    TS3_VECTOR v = {x, z, y};
    return v;
}

// Volume modifier in dB: -40 at the voice range and beyond, 0 close by, 15 dB
// less when muffled. Comparisons with a NaN are false, so a NaN distance or
// range gives 0 dB before the muffling.
static float voice_volume(float distance, float range, int muffled) {
    float v = 0.0f;
    if (distance > 0.0f && range > 0.0f) {
        float ratio = distance / range;
        float square = ratio * ratio;
        v = square * MIN_VOLUME_DB;
    }
    if (muffled) v = v - MUFFLE_ATTENUATION_DB;
    // An infinite distance over an infinite range leaves a NaN here; the host
    // gets the lowest volume for it, as for any distance beyond the range.
    if (!(v >= MIN_VOLUME_DB)) v = MIN_VOLUME_DB;
    return v;
}

// One element of the player list, copied and NUL-terminated in `entry`.
static void voice_handle_player(uint64 handler, const TS3Functions *funcs, const char *entry,
                                float range, int localInVehicle) {
    anyID client = voice_client_id(json_get_int(entry, "tsClientId"));
    if (client == 0) return;
    TS3_VECTOR position = voice_read_vector(entry);
    float distance = json_get_float(entry, "distance");
    int muffled = json_get_bool(entry, "muffled");

    funcs->channelset3DAttributes(handler, client, &position);
    funcs->setClientVolumeModifier(handler, client, voice_volume(distance, range, muffled));

    MuffleLevel level = MUFFLE_NONE;
    if (muffled) {
        level = MUFFLE_MUFFLED;
        if (localInVehicle && json_get_bool(entry, "isInVehicle")) level = MUFFLE_VEHICLE;
    }
    audio_filter_set_muffle(client, level);
}

static void handle_position_update(const char *text) {
    uint64 handler;
    const TS3Functions *funcs;
    voice_session_get(&handler, &funcs, nullptr);
    if (handler == 0 || funcs == nullptr) return;

    const char *player = strstr(text, "\"player\"");
    if (player == nullptr) return;
    const char *position = strstr(player, "\"position\"");
    if (position == nullptr) return;
    TS3_VECTOR listener = voice_read_vector(position);
    TS3_VECTOR forward = {0.0f, 0.0f, 1.0f}; // the game's (0, 1, 0)
    const char *direction = strstr(player, "\"direction\"");
    if (direction != nullptr) forward = voice_read_vector(direction);
    const TS3_VECTOR up = {0.0f, 1.0f, 0.0f};
    funcs->systemset3DListenerAttributes(handler, &listener, &forward, &up);

    const char *nearby = strstr(text, "\"nearbyPlayers\"");
    if (nearby == nullptr) return;
    const char *open = strchr(nearby, '[');
    if (open == nullptr || open[1] == '\0') return;

    // The same for every player of the message: read once.
    float range = json_get_float(text, "voiceRange");
    if (range <= 0.0f) range = DEFAULT_VOICE_RANGE; // a NaN range stays
    int localInVehicle = json_get_bool(text, "isInVehicle");

    // Every {...} stretch after the '[' up to the end of the text is an
    // element, also objects after the list's ']'; an element ends at its
    // first '}'.
    char entry[PLAYER_ENTRY_MAX + 1];
    const char *cursor = open + 1;
    for (;;) {
        const char *begin = strchr(cursor, '{');
        if (begin == nullptr) return;
        const char *end = strchr(begin + 1, '}');
        if (end == nullptr) return;
        size_t length = (size_t)(end - begin) + 1;
        if (length <= PLAYER_ENTRY_MAX) {
            memcpy(entry, begin, length);
            entry[length] = '\0';
            voice_handle_player(handler, funcs, entry, range, localInVehicle);
        }
        if (end[1] == '\0') return;
        cursor = end + 1;
    }
}

// ---------------------------------------------------------------------------
// Whisper list

// The first character of the list that follows the first `key` (quotes
// included) of the text: the character after the first '[' at or after the
// key. Null when either is missing.
static const char *voice_list_start(const char *text, const char *key) {
    const char *at = strstr(text, key);
    if (at == nullptr) return nullptr;
    const char *open = strchr(at, '[');
    return open != nullptr ? open + 1 : nullptr;
}

// The next client ID of the list at *cursor: every run of digits is a number,
// everything else is skipped; the list ends at the first ']' or the end of
// the text. 0 when the list has ended, else 1 with the number's low 16 bits
// in *id (which may be 0).
static int voice_list_next(const char **cursor, anyID *id) {
    const char *p = *cursor;
    while (*p != '\0' && *p != ']' && !(*p >= '0' && *p <= '9')) ++p;
    if (*p == '\0' || *p == ']') {
        *cursor = p;
        return 0;
    }
    *id = (anyID)(voice_digit_run(&p) & 0xFFFFu);
    *cursor = p;
    return 1;
}

// Under sessionLock.
static void voice_whisper_add(anyID id) {
    // An ID of 0 is no client; stored, it would end the 0-terminated array
    // early and hide every later entry from the host.
    if (id == 0) return;
    for (int i = 0; i < whisperCount; ++i)
        if (whisperClients[i] == id) return;
    if (whisperCount < MAX_WHISPER_CLIENTS) whisperClients[whisperCount++] = id;
}

// Under sessionLock. The last entry moves into the gap.
static void voice_whisper_remove(anyID id) {
    for (int i = 0; i < whisperCount; ++i) {
        if (whisperClients[i] == id) {
            --whisperCount;
            whisperClients[i] = whisperClients[whisperCount];
            return;
        }
    }
}

static void voice_whisper_update(const char *text) {
    uint64 handler;
    const TS3Functions *funcs;
    uint64_t generation;
    voice_session_get(&handler, &funcs, &generation);
    if (handler == 0 || funcs == nullptr) return;

    anyID ownClient = 0;
    if (funcs->getClientID(handler, &ownClient) != 0) return;

    const char *addList = voice_list_start(text, "\"add\"");
    const char *removeList = voice_list_start(text, "\"remove\"");
    anyID sent[MAX_WHISPER_CLIENTS + 1];
    int count;

    plat_mutex_lock(&sessionLock);
    if (sessionGeneration != generation) {
        // The session ended or started afresh since the check above.
        plat_mutex_unlock(&sessionLock);
        return;
    }
    // The whole add list goes first, whatever the order in the text.
    anyID id;
    if (addList != nullptr)
        while (voice_list_next(&addList, &id)) voice_whisper_add(id);
    if (removeList != nullptr)
        while (voice_list_next(&removeList, &id)) voice_whisper_remove(id);
    whisperClients[whisperCount] = 0;
    count = whisperCount;
    memcpy(sent, whisperClients, (size_t)(count + 1) * sizeof(anyID));
    plat_mutex_unlock(&sessionLock);

    funcs->requestClientSetWhisperList(handler, ownClient, nullptr, count > 0 ? sent : nullptr,
                                       nullptr);
}

// ---------------------------------------------------------------------------
// Dispatch

static void voice_audio_filter(const char *text) {
    anyID client = voice_client_id(json_get_int(text, "clientId"));
    if (client == 0) return;
    const char *at = strstr(text, "\"filter\":\"");
    if (at == nullptr) return;
    at += 10;
    // The value's closing quote is not looked for: "radioX" is the radio.
    MuffleLevel level = MUFFLE_NONE;
    if (strncmp(at, "radio", 5) == 0)
        level = MUFFLE_RADIO;
    else if (strncmp(at, "muffled", 7) == 0)
        level = MUFFLE_MUFFLED;
    audio_filter_set_muffle(client, level);
}

void voice_process_message(const char *text) {
    // One buffer, filled anew for each type in turn; the first type found
    // anywhere in the text wins.
    char pattern[PATTERN_SIZE];
    voice_format_pattern(pattern, "\"type\":\"%s\"", "positionUpdate");
    if (strstr(text, pattern) != nullptr) {
        handle_position_update(text);
        return;
    }
    voice_format_pattern(pattern, "\"type\":\"%s\"", "whisperUpdate");
    if (strstr(text, pattern) != nullptr) {
        voice_whisper_update(text);
        return;
    }
    voice_format_pattern(pattern, "\"type\":\"%s\"", "audioFilter");
    if (strstr(text, pattern) != nullptr) voice_audio_filter(text);
}

// ---------------------------------------------------------------------------
// Session

void voice_init(const TS3Functions *table) {
    uint64 *list = nullptr;
    int listed = 0;
    uint64 first = 0;
    if (table->getServerConnectionHandlerList(&list) == 0 && list != nullptr) {
        first = list[0];
        listed = 1;
        table->freeMemory(list);
    }

    plat_mutex_lock(&sessionLock);
    whisperCount = 0;
    memset(whisperClients, 0, sizeof whisperClients);
    ts3_funcs = table;
    // Without a list the handler stays as it was.
    if (listed) activeServerHandler = first;
    uint64 handler = activeServerHandler;
    ++sessionGeneration;
    plat_mutex_unlock(&sessionLock);

    if (handler != 0) table->systemset3DSettings(handler, 1.0f, 1.5f);
}

void voice_shutdown(void) {
    anyID targets[MAX_WHISPER_CLIENTS];
    int count;
    plat_mutex_lock(&sessionLock);
    uint64 handler = activeServerHandler;
    const TS3Functions *funcs = ts3_funcs;
    if (handler == 0 || funcs == nullptr) {
        plat_mutex_unlock(&sessionLock);
        return;
    }
    count = whisperCount;
    memcpy(targets, whisperClients, (size_t)count * sizeof(anyID));
    whisperCount = 0;
    ts3_funcs = nullptr;
    activeServerHandler = 0;
    ++sessionGeneration;
    plat_mutex_unlock(&sessionLock);

    anyID ownClient = 0;
    if (funcs->getClientID(handler, &ownClient) == 0)
        funcs->requestClientSetWhisperList(handler, ownClient, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) funcs->setClientVolumeModifier(handler, targets[i], 0.0f);
}
