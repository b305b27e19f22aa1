// Voice control: the game message dispatcher and its JSON scanners, the
// positional update, and the voice session with the local whisper list.
//
// Messages are not parsed as JSON. The dispatcher and the scanners look for
// fixed patterns by plain substring search and read a value where a pattern
// ends. The patterns of the handlers' own keys are constants; a key given to
// json_get_* has its pattern built in a 64-byte buffer on the caller's stack.
// Nothing here allocates: the copies of the whisper list are stack buffers
// too.
//
// Speed: a message's length is taken once, and every search is bounded by it,
// so a search finds what strstr would find without a call per lookup. The
// keys of one player-list element are searched in the element's stretch of
// the message, as they would be in a copy of it (see voice_handle_player),
// in one pass over the element (voice_player_scan here, byte by byte; its
// fast form, sixteen bytes at a time, sits in voice_fast.cpp).
// Numbers go to the unit's one conversion, voice_strtod_in
// (voice_number.cpp), the same code on every build, with the message's end,
// so nothing is measured twice.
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
//   checked has ended or started afresh); otherwise it edits the list,
//   copies the 0-terminated array and marks itself as sending, releases the
//   lock and sends the copy. The end of a session that meets such a send
//   leaves its clear to the sender, which clears the list right after its
//   own call (see voice_whisper_update), so the host never keeps a list of
//   an ended session.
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
#include "voice_internal.h"
#include "voice_number.h"
#include "websocket.h"

#include <limits>
#include <cstdint>
#include <cstdio>
#include <cstring>

static_assert(std::numeric_limits<float>::is_iec559, "volumes and positions are IEEE single precision");

#define PATTERN_SIZE 64

// The 3D sound settings of the session's connection: the host's distance
// factor (game units per metre) and rolloff scale.
#define DISTANCE_FACTOR 1.0f
#define ROLLOFF_SCALE 1.5f
// The volume modifier of a player close by, and the one a whispered
// player's volume returns to when the session ends: the host's own volume.
#define FULL_VOLUME_DB 0.0f
// Client IDs are the low 16 bits of the number given.
#define CLIENT_ID_MASK 0xFFFFu

static plat_mutex sessionLock;
static uint64_t sessionGeneration;
static uint64 activeServerHandler;
static const TS3Functions *ts3_funcs;
static anyID whisperClients[MAX_WHISPER_CLIENTS + 1];
static int whisperCount;
// The generation of the session whose whisper list the server thread is
// sending right now, 0 when none; and whether the end of that session has
// left its clear of the host's list to the sender. Both under sessionLock.
static uint64_t whisperSendingGeneration;
static bool whisperClearOwed;

// ---------------------------------------------------------------------------
// Scanners

// Fills `pattern` (PATTERN_SIZE bytes) with the key pattern `"key":`, the
// bytes that bounded formatting of "\"%s\":" into the buffer gives: a result
// longer than 63 characters is cut there, so a key of 61 characters loses
// the colon and one of 62 the closing quote too. Returns the length.
static size_t voice_key_pattern(char *pattern, const char *key) {
    size_t n = 0;
    pattern[n++] = '"';
    while (*key != '\0' && n < PATTERN_SIZE - 1) pattern[n++] = *key++;
    if (n < PATTERN_SIZE - 1) pattern[n++] = '"';
    if (n < PATTERN_SIZE - 1) pattern[n++] = ':';
    pattern[n] = '\0';
    return n;
}

// A fixed pattern and its length, for the lookups of the handlers: the same
// bytes as voice_key_pattern gives for the key (all keys are short).
struct VoicePattern {
    const char *text;
    size_t length;
};
#define VOICE_PATTERN(literal) {literal, sizeof(literal) - 1}
#define VOICE_KEY(key) VOICE_PATTERN("\"" key "\":")

// Whether the pattern stands at p, wholly before end.
static inline bool voice_matches_at(const char *p, const char *end, const char *pattern, size_t length) {
    if ((size_t)(end - p) < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (p[i] != pattern[i]) return false;
    return true;
}

// The first occurrence of the pattern in [from, end), where end is the
// text's first NUL: what strstr(from, pattern) finds. Null when none.
static const char *voice_find(const char *from, const char *end, const char *pattern, size_t length) {
    if (length == 0) return from;
    if ((size_t)(end - from) < length) return nullptr;
    const char *last = end - length; // the last place a match can start
    const char first = pattern[0];
    if (length == 1) return (const char *)memchr(from, first, (size_t)(last - from) + 1);
    const char second = pattern[1];
    for (const char *p = from; p <= last; ++p) {
        if (p[0] == first && p[1] == second && voice_matches_at(p + 2, end, pattern + 2, length - 2)) return p;
    }
    return nullptr;
}

static const char *voice_find(const char *from, const char *end, VoicePattern pattern) {
    return voice_find(from, end, pattern.text, pattern.length);
}

// The blanks and tabs between a key's colon and its value are skipped.
static const char *voice_skip_blanks(const char *at) {
    while (*at == ' ' || *at == '\t') ++at;
    return at;
}

// The place right after the first pattern in [text, end), with blanks and
// tabs skipped; null when the key is not there.
static const char *json_value_start(const char *text, const char *end, VoicePattern key) {
    const char *at = voice_find(text, end, key);
    if (at == nullptr) return nullptr;
    return voice_skip_blanks(at + key.length);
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
static anyID voice_client_id(int value) { return (anyID)((unsigned)value & CLIENT_ID_MASK); }

// The value conversions at the place a key's value starts (null: the key is
// missing): atoi rules, a t or T, and atof rules rounded to float.
static int voice_int_at(const char *p) {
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

static int voice_bool_at(const char *p) { return p != nullptr && (*p == 't' || *p == 'T') ? 1 : 0; }

// Read as a double with the decimal point whatever the process locale, then
// rounded to the nearest float (out of range gives an infinity); `end` is the
// text's first NUL.
static float voice_float_at(const char *p, const char *end) {
    return p == nullptr ? 0.0f : (float)voice_strtod_in(p, end, nullptr);
}

// The three scanners on [text, end), end being the text's first NUL.
static int voice_get_int(const char *text, const char *end, VoicePattern key) {
    return voice_int_at(json_value_start(text, end, key));
}

static int voice_get_bool(const char *text, const char *end, VoicePattern key) {
    return voice_bool_at(json_value_start(text, end, key));
}

static float voice_get_float(const char *text, const char *end, VoicePattern key) {
    return voice_float_at(json_value_start(text, end, key), end);
}

int json_get_int(const char *text, const char *key) {
    char pattern[PATTERN_SIZE];
    const VoicePattern k = {pattern, voice_key_pattern(pattern, key)};
    return voice_get_int(text, text + strlen(text), k);
}

int json_get_bool(const char *text, const char *key) {
    char pattern[PATTERN_SIZE];
    const VoicePattern k = {pattern, voice_key_pattern(pattern, key)};
    return voice_get_bool(text, text + strlen(text), k);
}

float json_get_float(const char *text, const char *key) {
    char pattern[PATTERN_SIZE];
    const VoicePattern k = {pattern, voice_key_pattern(pattern, key)};
    return voice_get_float(text, text + strlen(text), k);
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

// The keys and marks of a position update.
static const VoicePattern kKeyX = VOICE_KEY("x"), kKeyY = VOICE_KEY("y"), kKeyZ = VOICE_KEY("z");
static const VoicePattern kKeyClientId = VOICE_KEY("tsClientId"), kKeyDistance = VOICE_KEY("distance"),
                          kKeyMuffled = VOICE_KEY("muffled"), kKeyInVehicle = VOICE_KEY("isInVehicle"),
                          kKeyVoiceRange = VOICE_KEY("voiceRange");
static const VoicePattern kMarkPlayer = VOICE_PATTERN("\"player\""), kMarkPosition = VOICE_PATTERN("\"position\""),
                          kMarkDirection = VOICE_PATTERN("\"direction\""),
                          kMarkNearby = VOICE_PATTERN("\"nearbyPlayers\"");

// The listener's facing when the message gives none, the game's (0, 1, 0),
// and its up vector, the game's (0, 0, 1), both as the host's (x, z, y).
static const TS3_VECTOR kDefaultForward = {0.0f, 0.0f, 1.0f};
static const TS3_VECTOR kListenerUp = {0.0f, 1.0f, 0.0f};

// Game vector (x, y, z) read from `from` on, as the host's (x, z, y): the
// game's z axis points up, the host's y axis does.
static TS3_VECTOR voice_read_vector(const char *from, const char *end) {
    float x = voice_get_float(from, end, kKeyX);
    float y = voice_get_float(from, end, kKeyY);
    float z = voice_get_float(from, end, kKeyZ);
    TS3_VECTOR v = {x, z, y};
    return v;
}

// Volume modifier in dB: -40 at the voice range and beyond, 0 close by, 15 dB
// less when muffled. Comparisons with a NaN are false, so a NaN distance or
// range gives 0 dB before the muffling.
static float voice_volume(float distance, float range, int muffled) {
    float v = FULL_VOLUME_DB;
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

// The keys of one player-list element (PLAYER_ID ... in voice_internal.h).
static const VoicePattern kPlayerKeys[PLAYER_KEYS] = {kKeyClientId, kKeyX, kKeyY, kKeyZ,
                                                      kKeyDistance, kKeyMuffled, kKeyInVehicle};

// The key that the letter after a quote can start; -1 for none.
static int voice_player_key(char letter) {
    switch (letter) {
    case 't': return PLAYER_ID;
    case 'x': return PLAYER_X;
    case 'y': return PLAYER_Y;
    case 'z': return PLAYER_Z;
    case 'd': return PLAYER_DISTANCE;
    case 'm': return PLAYER_MUFFLED;
    case 'i': return PLAYER_IN_VEHICLE;
    default: return -1;
    }
}

// No pattern holds a '}', so one that would run past the element's end
// fails at its '}'.
void voice_player_quote(const char *p, const char *end, const char *value[PLAYER_KEYS]) {
    const int k = voice_player_key(p[1]); // p < end, so p[1] is at most the NUL
    if (k < 0 || value[k] != nullptr) return;
    if (!voice_matches_at(p, end, kPlayerKeys[k].text, kPlayerKeys[k].length)) return;
    value[k] = voice_skip_blanks(p + kPlayerKeys[k].length);
}

const char *voice_player_scan_rest(const char *p, const char *end, const char *value[PLAYER_KEYS]) {
    for (; p < end; ++p) {
        if (*p == '}') return p;
        if (*p == '"') voice_player_quote(p, end, value);
    }
    return nullptr;
}

// The plain form: one pass, byte by byte. The fast form, a block of bytes at
// a time, is voice_player_scan_fast (voice_fast.cpp).
const char *voice_player_scan(const char *from, const char *end, const char *value[PLAYER_KEYS]) {
    for (int k = 0; k < PLAYER_KEYS; ++k) value[k] = nullptr;
    return voice_player_scan_rest(from, end, value);
}

// One element of the player list, with the places of its keys' values
// (voice_player_scan). The keys were searched in the element alone, as in a
// NUL-terminated copy of it, and no value that is read goes on past the
// element's '}' (a number, a flag or blanks end there at the latest).
static void voice_handle_player(uint64 handler, const TS3Functions *funcs, const char *const value[PLAYER_KEYS],
                                const char *end, float range, int localInVehicle) {
    anyID client = voice_client_id(voice_int_at(value[PLAYER_ID]));
    if (client == 0) return;
    const float x = voice_float_at(value[PLAYER_X], end);
    const float y = voice_float_at(value[PLAYER_Y], end);
    const float z = voice_float_at(value[PLAYER_Z], end);
    TS3_VECTOR position = {x, z, y};
    float distance = voice_float_at(value[PLAYER_DISTANCE], end);
    int muffled = voice_bool_at(value[PLAYER_MUFFLED]);

    funcs->channelset3DAttributes(handler, client, &position);
    funcs->setClientVolumeModifier(handler, client, voice_volume(distance, range, muffled));

    MuffleLevel level = MUFFLE_NONE;
    if (muffled) {
        level = MUFFLE_MUFFLED;
        if (localInVehicle && voice_bool_at(value[PLAYER_IN_VEHICLE])) level = MUFFLE_VEHICLE;
    }
    audio_filter_set_muffle(client, level);
}

// `end` is the text's first NUL.
static void handle_position_update(const char *text, const char *end) {
    uint64 handler;
    const TS3Functions *funcs;
    voice_session_get(&handler, &funcs, nullptr);
    if (handler == 0 || funcs == nullptr) return;

    const char *player = voice_find(text, end, kMarkPlayer);
    if (player == nullptr) return;
    const char *position = voice_find(player, end, kMarkPosition);
    if (position == nullptr) return;
    TS3_VECTOR listener = voice_read_vector(position, end);
    TS3_VECTOR forward = kDefaultForward;
    const char *direction = voice_find(player, end, kMarkDirection);
    if (direction != nullptr) forward = voice_read_vector(direction, end);
    const TS3_VECTOR up = kListenerUp;
    funcs->systemset3DListenerAttributes(handler, &listener, &forward, &up);

    const char *nearby = voice_find(text, end, kMarkNearby);
    if (nearby == nullptr) return;
    const char *open = (const char *)memchr(nearby, '[', (size_t)(end - nearby));
    if (open == nullptr || open + 1 == end) return;

    // The same for every player of the message: read once.
    float range = voice_get_float(text, end, kKeyVoiceRange);
    if (range <= 0.0f) range = DEFAULT_VOICE_RANGE; // a NaN range stays
    int localInVehicle = voice_get_bool(text, end, kKeyInVehicle);

    // Every {...} stretch after the '[' up to the end of the text is an
    // element, also objects after the list's ']'; an element ends at its
    // first '}'.
    const char *cursor = open + 1;
    const char *value[PLAYER_KEYS];
    for (;;) {
        const char *begin = (const char *)memchr(cursor, '{', (size_t)(end - cursor));
        if (begin == nullptr) return;
        const char *close = voice_player_scan_fast(begin + 1, end, value);
        if (close == nullptr) return;
        size_t length = (size_t)(close - begin) + 1;
        if (length <= PLAYER_ENTRY_MAX) voice_handle_player(handler, funcs, value, end, range, localInVehicle);
        if (close + 1 == end) return;
        cursor = close + 1;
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
    *id = (anyID)(voice_digit_run(&p) & CLIENT_ID_MASK);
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
    whisperSendingGeneration = generation;
    plat_mutex_unlock(&sessionLock);

    funcs->requestClientSetWhisperList(handler, ownClient, nullptr, count > 0 ? sent : nullptr,
                                       nullptr);

    // A session end that came while the list was on its way could not clear
    // the host's list after it without waiting for this thread; it left the
    // clear to us instead. The host thus gets the list, then the clear.
    plat_mutex_lock(&sessionLock);
    whisperSendingGeneration = 0;
    const bool clear = whisperClearOwed;
    whisperClearOwed = false;
    plat_mutex_unlock(&sessionLock);
    if (clear) funcs->requestClientSetWhisperList(handler, ownClient, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// The channel back to the game client
//
// A game client that says hello gets the state at once and again whenever it
// changes, and a talking event for every talk-status change on the session's
// connection. A client that never says hello is sent nothing, and nothing
// here asks the host anything for it: every function below returns at once
// while no connection has asked (ws_server_is_subscribed).
//
// The state is the session flag and the own client ID on the session's
// connection, which only the host can tell: it is asked without sessionLock,
// and the state is queued under the lock only while the session it asked
// about is still the current one (the generation has not moved on). A
// session start or end that came in between posts its own state. Hello
// subscribes under the same lock, so an event either sees the subscription
// and posts its state after hello's, or comes first and makes hello ask
// again. The server unit drops a state equal to the one posted before.

#define VOICE_HELLO_TRIES 4

// The own client ID on the session's connection; 0 without a session or when
// the host cannot say. Asks the host: never under sessionLock.
static anyID voice_own_client(uint64 handler, const TS3Functions *funcs) {
    if (handler == 0 || funcs == nullptr) return 0;
    anyID own = 0;
    return funcs->getClientID(handler, &own) == 0 ? own : 0;
}

static int voice_state_text(char *buf, size_t size, int session, anyID own) {
    int n = snprintf(buf, size,
                     "{\"type\":\"state\",\"plugin\":\"" QEM_PLUGIN_NAME "\",\"version\":\"" QEM_PLUGIN_VERSION
                     "\",\"protocol\":%d,\"session\":%s,\"clientId\":%u}",
                     VOICE_PROTOCOL, session ? "true" : "false", (unsigned)own);
    return n > 0 && (size_t)n < size ? n : -1;
}

// Hello, on the server thread: subscribes the connection with the state.
// Whatever protocol number the client gives, it gets the plug-in's own.
static void voice_hello(void) {
    char text[WS_POST_MAX];
    for (int attempt = 1;; ++attempt) {
        uint64 handler;
        const TS3Functions *funcs;
        uint64_t generation;
        voice_session_get(&handler, &funcs, &generation);
        anyID own = voice_own_client(handler, funcs);
        plat_mutex_lock(&sessionLock);
        const int current = sessionGeneration == generation;
        if (current || attempt == VOICE_HELLO_TRIES) {
            // Sessions that keep changing: the latest one, its client ID not
            // asked for.
            if (!current) own = 0;
            int length = voice_state_text(text, sizeof text, activeServerHandler != 0 && ts3_funcs != nullptr, own);
            if (length > 0) (void)ws_server_subscribe(text, length);
            plat_mutex_unlock(&sessionLock);
            return;
        }
        plat_mutex_unlock(&sessionLock);
    }
}

// The session started or ended: the state goes to a client that asked.
// [host event thread]
static void voice_state_changed(void) {
    if (!ws_server_is_subscribed()) return;
    uint64 handler;
    const TS3Functions *funcs;
    uint64_t generation;
    voice_session_get(&handler, &funcs, &generation);
    const anyID own = voice_own_client(handler, funcs);
    char text[WS_POST_MAX];
    plat_mutex_lock(&sessionLock);
    if (sessionGeneration == generation) {
        int length = voice_state_text(text, sizeof text, handler != 0 && funcs != nullptr, own);
        if (length > 0) (void)ws_server_post_state(text, length);
    }
    plat_mutex_unlock(&sessionLock);
}

void voice_talk_status(uint64 handler, int status, int isReceivedWhisper, anyID client) {
    if (!ws_server_is_subscribed()) return;
    const char *talking;
    if (status == 1)
        talking = "true";
    else if (status == 0 || status == 2) // 2: talking while the microphone is off, so nobody hears it
        talking = "false";
    else
        return;
    plat_mutex_lock(&sessionLock);
    const int ours = handler != 0 && handler == activeServerHandler && ts3_funcs != nullptr;
    plat_mutex_unlock(&sessionLock);
    if (!ours) return;
    char text[WS_POST_MAX];
    int n = snprintf(text, sizeof text, "{\"type\":\"talking\",\"clientId\":%u,\"talking\":%s,\"whisper\":%s}",
                     (unsigned)client, talking, isReceivedWhisper != 0 ? "true" : "false");
    if (n > 0 && (size_t)n < sizeof text) (void)ws_server_post_event(text, n);
}

// ---------------------------------------------------------------------------
// Dispatch

// The filter key with its value's opening quote, and the two values read.
static const VoicePattern kFilterKey = VOICE_PATTERN("\"filter\":\""), kFilterRadio = VOICE_PATTERN("radio"),
                          kFilterMuffled = VOICE_PATTERN("muffled");

static void voice_audio_filter(const char *text) {
    anyID client = voice_client_id(json_get_int(text, "clientId"));
    if (client == 0) return;
    const char *at = strstr(text, kFilterKey.text);
    if (at == nullptr) return;
    at += kFilterKey.length; // the value, after its opening quote
    // The value's closing quote is not looked for: "radioX" is the radio.
    MuffleLevel level = MUFFLE_NONE;
    if (strncmp(at, kFilterRadio.text, kFilterRadio.length) == 0)
        level = MUFFLE_RADIO;
    else if (strncmp(at, kFilterMuffled.text, kFilterMuffled.length) == 0)
        level = MUFFLE_MUFFLED;
    audio_filter_set_muffle(client, level);
}

// The three type patterns, in the order they are tried.
static const VoicePattern kTypePosition = VOICE_PATTERN("\"type\":\"positionUpdate\""),
                          kTypeWhisper = VOICE_PATTERN("\"type\":\"whisperUpdate\""),
                          kTypeFilter = VOICE_PATTERN("\"type\":\"audioFilter\""),
                          kTypeHello = VOICE_PATTERN("\"type\":\"hello\"");

void voice_process_message(const char *text) {
    // The first type found anywhere in the text wins.
    const char *end = text + strlen(text);
    if (voice_find(text, end, kTypePosition) != nullptr) {
        handle_position_update(text, end);
        return;
    }
    if (voice_find(text, end, kTypeWhisper) != nullptr) {
        voice_whisper_update(text);
        return;
    }
    if (voice_find(text, end, kTypeFilter) != nullptr) {
        voice_audio_filter(text);
        return;
    }
    if (voice_find(text, end, kTypeHello) != nullptr) voice_hello();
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

    if (handler != 0) table->systemset3DSettings(handler, DISTANCE_FACTOR, ROLLOFF_SCALE);
    voice_state_changed();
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
    const uint64_t ended = sessionGeneration++;
    plat_mutex_unlock(&sessionLock);

    anyID ownClient = 0;
    if (funcs->getClientID(handler, &ownClient) == 0) {
        // A whisper update of this session that passed its checks before the
        // state was cleared may still be sending its list. Clearing now could
        // come before that list at the host; the sender clears after it
        // instead. Waiting for the sender here would hold the host's thread
        // on a host call of another thread, which may need this one.
        plat_mutex_lock(&sessionLock);
        const bool leave_to_sender = whisperSendingGeneration == ended;
        if (leave_to_sender) whisperClearOwed = true;
        plat_mutex_unlock(&sessionLock);
        if (!leave_to_sender) funcs->requestClientSetWhisperList(handler, ownClient, nullptr, nullptr, nullptr);
    }
    for (int i = 0; i < count; ++i) funcs->setClientVolumeModifier(handler, targets[i], FULL_VOLUME_DB);
    voice_state_changed();
}
