// Voice control: the game message dispatcher and its JSON scanners, the
// positional update, and the voice session with the local whisper list.
// Invariants:
// - Messages are not parsed as JSON: fixed patterns are found by plain
//   substring search, bounded by the message's length (taken once), and a
//   value is read where a pattern ends. The keys of one player-list element
//   are looked for in the element's stretch only, in one pass
//   (voice_player_scan; its fast form is in voice_fast.cpp).
// - Nothing allocates: key patterns (64 bytes) and whisper-list copies are
//   stack buffers. Every number goes to the unit's one conversion,
//   voice_strtod_in (voice_number.cpp), with the message's end.
// - The session state (activeServerHandler, ts3_funcs, whisperClients,
//   whisperCount, sessionGeneration, which changes with every start and end)
//   is guarded by sessionLock, held only for plain memory work and never
//   across a host call (the host may hold its own locks while it calls us).
//   Writers: the host's event thread (voice_init, voice_shutdown) and the
//   server thread (messages).
// - A session's end (voice_shutdown, and voice_init while a session is
//   active) copies handler, table and whisper list and clears the state under
//   the lock, then makes its host calls (the list cleared, each whispered
//   client's volume reset) on the copy. A start ends the active session so
//   first, asks the host for its connections without the lock, sets the
//   state under it, then the 3D settings without it.
// - A message that acts on the session (a whisper or position update, the end
//   of a connection that said hello) takes handler, table and generation
//   under the lock and marks itself as acting on that session
//   (messageGeneration); a whisper update drops itself when the generation
//   has moved on after it asked for the own ID. A session end that meets a
//   marked message leaves its host calls to it (owedEnd), and the message
//   makes them right after its own (voice_message_done): neither a list nor
//   a volume of an ended session outlives its end, and the host's thread
//   never waits for the server thread.
// - The table is the plug-in's copy of the host's, which lives as long as the
//   library, so calling through a snapshot of an ended session is safe; no
//   later message acts on that session.
// - The gate (voice_gate.cpp) learns of hellos, placements, session starts
//   and ends and connection ends from here, outside sessionLock.

#include "voice.h"

#include "audio_filter.h"
#include "platform/platform.h"
#include "voice_gate.h"
#include "voice_internal.h"
#include "voice_number.h"
#include "websocket.h"

#include <atomic>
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
// The generation of the session that the message on the server thread acts
// on right now, 0 when none; and the host calls of that session's end, when
// the end has left them to the message. Both under sessionLock.
struct OwedEnd {
    bool owed;
    bool clear;          // clear the whisper list of `own`
    anyID own;
    int count;           // whispered clients whose volume is reset
    anyID targets[MAX_WHISPER_CLIENTS];
};
static uint64_t messageGeneration;
static OwedEnd owedEnd;

// What the connection being read has set, for the end of a connection that
// said hello (voice_connection_ended): the clients it put above the lowest
// volume in the session of connRaisedGeneration, and those it gave a filter,
// a bit per client ID in 64-bit words. The server thread reads and writes
// them; a server thread that outlived a stop (still inside a message) may
// meet the next run's thread here, so every word is atomic (relaxed: a mark
// is a plain load and store, and a mark lost to that overlap only leaves a
// client where the connection put it).
constexpr int CLIENT_BIT_WORDS = 65536 / 64;
static std::atomic<uint64_t> connRaised[CLIENT_BIT_WORDS];
static std::atomic<uint64_t> connFiltered[CLIENT_BIT_WORDS];
static std::atomic<uint64_t> connRaisedGeneration;
static std::atomic<bool> connMarked;
static std::atomic<bool> connHello;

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

static void voice_mark(std::atomic<uint64_t> *bits, anyID client, bool on) {
    std::atomic<uint64_t> &word = bits[client >> 6];
    const uint64_t bit = uint64_t{1} << (client & 63u);
    const uint64_t was = word.load(std::memory_order_relaxed);
    if (on) {
        if ((was & bit) != 0) return;
        word.store(was | bit, std::memory_order_relaxed);
        connMarked.store(true, std::memory_order_relaxed);
    } else if ((was & bit) != 0) {
        word.store(was & ~bit, std::memory_order_relaxed);
    }
}

static void voice_clear_marks(std::atomic<uint64_t> *bits) {
    for (int i = 0; i < CLIENT_BIT_WORDS; ++i) bits[i].store(0, std::memory_order_relaxed);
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
    const float volume = voice_volume(distance, range, muffled);
    funcs->setClientVolumeModifier(handler, client, volume);
    voice_mark(connRaised, client, volume > MIN_VOLUME_DB);
    voice_gate_place(client, volume > MIN_VOLUME_DB);

    MuffleLevel level = MUFFLE_NONE;
    if (muffled) {
        level = MUFFLE_MUFFLED;
        if (localInVehicle && voice_bool_at(value[PLAYER_IN_VEHICLE])) level = MUFFLE_VEHICLE;
    }
    audio_filter_set_muffle(client, level);
    voice_mark(connFiltered, client, level != MUFFLE_NONE);
}

static void voice_message_done(uint64 handler, const TS3Functions *funcs);

// The update's host calls, on the session of `handler` and `funcs`. `end`
// is the text's first NUL. Whether it placed the listener.
static bool voice_place(uint64 handler, const TS3Functions *funcs, const char *text, const char *end) {
    const char *player = voice_find(text, end, kMarkPlayer);
    if (player == nullptr) return false;
    const char *position = voice_find(player, end, kMarkPosition);
    if (position == nullptr) return false;
    TS3_VECTOR listener = voice_read_vector(position, end);
    TS3_VECTOR forward = kDefaultForward;
    const char *direction = voice_find(player, end, kMarkDirection);
    if (direction != nullptr) forward = voice_read_vector(direction, end);
    const TS3_VECTOR up = kListenerUp;
    funcs->systemset3DListenerAttributes(handler, &listener, &forward, &up);

    const char *nearby = voice_find(text, end, kMarkNearby);
    if (nearby == nullptr) return true;
    const char *open = (const char *)memchr(nearby, '[', (size_t)(end - nearby));
    if (open == nullptr || open + 1 == end) return true;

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
        if (begin == nullptr) return true;
        const char *close = voice_player_scan_fast(begin + 1, end, value);
        if (close == nullptr) return true;
        size_t length = (size_t)(close - begin) + 1;
        if (length <= PLAYER_ENTRY_MAX) voice_handle_player(handler, funcs, value, end, range, localInVehicle);
        if (close + 1 == end) return true;
        cursor = close + 1;
    }
}

// Takes the session's handler, table and generation under the lock and, when
// a session is active, marks the message on the server thread as acting on
// it: an end that comes meanwhile leaves its host calls to the message's
// voice_message_done. False without a session.
static bool voice_message_begin(uint64 *handler, const TS3Functions **funcs, uint64_t *generation) {
    plat_scoped_lock session(&sessionLock);
    *handler = activeServerHandler;
    *funcs = ts3_funcs;
    *generation = sessionGeneration;
    const bool active = *handler != 0 && *funcs != nullptr;
    if (active) messageGeneration = *generation;
    return active;
}

static void handle_position_update(const char *text, const char *end) {
    uint64 handler;
    const TS3Functions *funcs;
    uint64_t generation;
    // The gate's token comes before the session snapshot: a session change
    // after it keeps the update's placement out of the gate.
    const uint64_t gate = voice_gate_update_begin();
    if (!voice_message_begin(&handler, &funcs, &generation)) {
        voice_gate_update_end(gate, false);
        return;
    }
    if (generation != connRaisedGeneration.load(std::memory_order_relaxed)) {
        // Volumes of an ended session are that session's own.
        voice_clear_marks(connRaised);
        connRaisedGeneration.store(generation, std::memory_order_relaxed);
    }
    const bool placed = voice_place(handler, funcs, text, end);
    voice_gate_update_end(gate, placed);
    voice_message_done(handler, funcs);
}

// ---------------------------------------------------------------------------
// Whisper list

// The first character of the list that follows the first `key` (quotes
// included) of the text: the character after the first '[' at or after the
// key. Null when either is missing.
const char *voice_list_start(const char *text, const char *key) {
    const char *at = strstr(text, key);
    if (at == nullptr) return nullptr;
    const char *open = strchr(at, '[');
    return open != nullptr ? open + 1 : nullptr;
}

// The next client ID of the list at *cursor: every run of digits is a number,
// everything else is skipped; the list ends at the first ']' or the end of
// the text. 0 when the list has ended, else 1 with the number's low 16 bits
// in *id (which may be 0).
int voice_list_next(const char **cursor, anyID *id) {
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

    plat_scoped_lock session(&sessionLock);
    // The session ended or started afresh since the check above.
    if (sessionGeneration != generation) return;
    // The whole add list goes first, whatever the order in the text.
    anyID id;
    if (addList != nullptr)
        while (voice_list_next(&addList, &id)) voice_whisper_add(id);
    if (removeList != nullptr)
        while (voice_list_next(&removeList, &id)) voice_whisper_remove(id);
    whisperClients[whisperCount] = 0;
    count = whisperCount;
    memcpy(sent, whisperClients, (size_t)(count + 1) * sizeof(anyID));
    messageGeneration = generation;
    session.unlock();

    funcs->requestClientSetWhisperList(handler, ownClient, nullptr, count > 0 ? sent : nullptr,
                                       nullptr);
    voice_message_done(handler, funcs);
}

// The connection being read has ended. For one that said hello, nothing it
// set outlives it: the whisper list is cleared, every client it put above the
// lowest volume in this session goes back to it, and every filter it set is
// taken off, so a game that restarts or dies leaves no one whispered to,
// loud or filtered. A connection that never said hello leaves everything as
// it is. `act` is 0 while the server stops: the session's end follows.
// [server thread]
void voice_connection_ended(int act) {
    const bool hello = connHello.exchange(false, std::memory_order_relaxed);
    // Kept out first, then put back to the floor.
    voice_gate_connection_ended();
    if (hello && act) {
        uint64 handler;
        const TS3Functions *funcs;
        uint64_t generation;
        const bool active = voice_message_begin(&handler, &funcs, &generation);
        anyID ownClient = 0;
        if (active && funcs->getClientID(handler, &ownClient) == 0) {
            plat_mutex_lock(&sessionLock);
            const bool clear = sessionGeneration == generation && whisperCount > 0;
            if (clear) {
                whisperCount = 0;
                whisperClients[0] = 0;
            }
            plat_mutex_unlock(&sessionLock);
            if (clear) funcs->requestClientSetWhisperList(handler, ownClient, nullptr, nullptr, nullptr);
        }
        const bool raisedHere = active && generation == connRaisedGeneration.load(std::memory_order_relaxed);
        for (int i = 0; connMarked.load(std::memory_order_relaxed) && i < CLIENT_BIT_WORDS; ++i) {
            const uint64_t raised = raisedHere ? connRaised[i].load(std::memory_order_relaxed) : 0;
            const uint64_t filtered = connFiltered[i].load(std::memory_order_relaxed);
            for (unsigned b = 0; b < 64 && ((raised | filtered) >> b) != 0; ++b) {
                const anyID client = (anyID)(i * 64 + (int)b);
                if (client == 0) continue;
                if ((raised >> b) & 1u) funcs->setClientVolumeModifier(handler, client, MIN_VOLUME_DB);
                if ((filtered >> b) & 1u) audio_filter_set_muffle(client, MUFFLE_NONE);
            }
        }
        // A session end that came meanwhile makes its calls after these.
        if (active) voice_message_done(handler, funcs);
    }
    if (connMarked.load(std::memory_order_relaxed)) {
        voice_clear_marks(connRaised);
        voice_clear_marks(connFiltered);
        connMarked.store(false, std::memory_order_relaxed);
    }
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

// A connection that said hello with the gate sees "gate":true after the
// client ID.
static int voice_state_text(char *buf, size_t size, int session, anyID own) {
    int n = snprintf(buf, size,
                     "{\"type\":\"state\",\"plugin\":\"" QEM_PLUGIN_NAME "\",\"version\":\"" QEM_PLUGIN_VERSION
                     "\",\"protocol\":%d,\"session\":%s,\"clientId\":%u%s}",
                     VOICE_PROTOCOL, session ? "true" : "false", (unsigned)own,
                     voice_gate_connected() ? ",\"gate\":true" : "");
    return n > 0 && (size_t)n < size ? n : -1;
}

// Hello, on the server thread: subscribes the connection with the state.
// Whatever protocol number the client gives, it gets the plug-in's own.
// "gate":true turns the gate on for the connection (voice_gate.h).
static const VoicePattern kKeyGate = VOICE_KEY("gate");

static void voice_hello(const char *message, const char *end) {
    connHello.store(true, std::memory_order_relaxed);
    voice_gate_hello(voice_get_bool(message, end, kKeyGate) != 0);
    char text[WS_POST_MAX];
    for (int attempt = 1;; ++attempt) {
        uint64 handler;
        const TS3Functions *funcs;
        uint64_t generation;
        voice_session_get(&handler, &funcs, &generation);
        anyID own = voice_own_client(handler, funcs);
        plat_scoped_lock session(&sessionLock);
        const int current = sessionGeneration == generation;
        if (current || attempt == VOICE_HELLO_TRIES) {
            // Sessions that keep changing: the latest one, its client ID not
            // asked for.
            if (!current) own = 0;
            int length = voice_state_text(text, sizeof text, activeServerHandler != 0 && ts3_funcs != nullptr, own);
            if (length > 0) (void)ws_server_subscribe(text, length);
            return;
        }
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
    if (status == TS3_STATUS_TALKING)
        talking = "true";
    else if (status == TS3_STATUS_NOT_TALKING || status == TS3_STATUS_TALKING_WHILE_DISABLED) // nobody hears it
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
    voice_mark(connFiltered, client, level != MUFFLE_NONE);
}

// The type patterns, in the order they are tried.
static const VoicePattern kTypePosition = VOICE_PATTERN("\"type\":\"positionUpdate\""),
                          kTypeWhisper = VOICE_PATTERN("\"type\":\"whisperUpdate\""),
                          kTypeFilter = VOICE_PATTERN("\"type\":\"audioFilter\""),
                          kTypeHello = VOICE_PATTERN("\"type\":\"hello\""),
                          kTypeLetThrough = VOICE_PATTERN("\"type\":\"letThrough\"");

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
    if (voice_find(text, end, kTypeHello) != nullptr) {
        voice_hello(text, end);
        return;
    }
    if (voice_find(text, end, kTypeLetThrough) != nullptr) voice_gate_let_through(text);
}

// ---------------------------------------------------------------------------
// Session

// The host calls that end a session: the own client's whisper list cleared
// (when its ID was known), then every whispered client's volume back to the
// host's own. Not under sessionLock.
static void voice_end_calls(uint64 handler, const TS3Functions *funcs, bool clear, anyID own, const anyID *targets,
                            int count) {
    if (clear) funcs->requestClientSetWhisperList(handler, own, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) funcs->setClientVolumeModifier(handler, targets[i], FULL_VOLUME_DB);
}

// A message on the server thread has made its host calls on the session of
// `handler` and `funcs`: the end of that session, if it came meanwhile and
// left its calls to the message, is made now.
static void voice_message_done(uint64 handler, const TS3Functions *funcs) {
    OwedEnd end;
    plat_mutex_lock(&sessionLock);
    messageGeneration = 0;
    end = owedEnd;
    owedEnd.owed = false;
    plat_mutex_unlock(&sessionLock);
    if (end.owed) voice_end_calls(handler, funcs, end.clear, end.own, end.targets, end.count);
}

// Ends the active session, if there is one: clears the state and makes the
// host calls of its end, or leaves them to a message that still acts on it.
// The handler the session had (0 when none was active).
static uint64 voice_end_session(void) {
    anyID targets[MAX_WHISPER_CLIENTS];
    plat_mutex_lock(&sessionLock);
    const uint64 handler = activeServerHandler;
    const TS3Functions *funcs = ts3_funcs;
    if (handler == 0 || funcs == nullptr) {
        plat_mutex_unlock(&sessionLock);
        return 0;
    }
    const int count = whisperCount;
    memcpy(targets, whisperClients, (size_t)count * sizeof(anyID));
    whisperCount = 0;
    ts3_funcs = nullptr;
    activeServerHandler = 0;
    const uint64_t ended = sessionGeneration++;
    plat_mutex_unlock(&sessionLock);
    voice_gate_session(0);

    anyID own = 0;
    const bool clear = funcs->getClientID(handler, &own) == 0;
    plat_mutex_lock(&sessionLock);
    const bool leave_to_message = messageGeneration == ended;
    if (leave_to_message) {
        owedEnd.owed = true;
        owedEnd.clear = clear;
        owedEnd.own = own;
        owedEnd.count = count;
        memcpy(owedEnd.targets, targets, (size_t)count * sizeof(anyID));
    }
    plat_mutex_unlock(&sessionLock);
    if (!leave_to_message) voice_end_calls(handler, funcs, clear, own, targets, count);
    return handler;
}

void voice_init(const TS3Functions *table) {
    // A session that is active ends first, as at a disconnection: the host
    // must not keep whispering to a list the new session has forgotten.
    const uint64 ended = voice_end_session();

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
    if (listed)
        activeServerHandler = first;
    else if (ended != 0)
        activeServerHandler = ended;
    uint64 handler = activeServerHandler;
    ++sessionGeneration;
    plat_mutex_unlock(&sessionLock);
    voice_gate_session(handler);

    if (handler != 0) table->systemset3DSettings(handler, DISTANCE_FACTOR, ROLLOFF_SCALE);
    voice_state_changed();
}

void voice_shutdown(void) {
    if (voice_end_session() != 0) voice_state_changed();
}
