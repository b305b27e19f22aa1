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
//   is guarded by sessionLock, held only for short plain memory work (never
//   across a host call, the host may hold its own locks while it calls us,
//   nor across a message's text: a whisper update edits a copy). The talk
//   event, on a host thread, takes no lock here: it reads the session's
//   connection from an atomic word (talkHandler).
//   Writers: the host's event thread (voice_init, voice_shutdown), the host's
//   main thread (voice_unload) and the server threads (messages).
// - A session's end copies handler, table and whisper list and clears the
//   state under the lock, then makes its host calls on the copy. A start ends
//   the active session so first.
// - A message that acts on the session holds a slot of its own with the
//   session's generation (voice_message_begin). A session end that meets a
//   slot of its session leaves its calls, with its own handler and table, in
//   that slot, and the message makes them after its own (voice_message_done);
//   a message makes no call for its session once that has ended. So neither
//   a list nor a volume of an ended session outlives its end, the host's
//   threads never wait for a server thread, and a server thread that
//   outlived a stop makes only its own session's end, without undoing the
//   next run's list or volumes.
// - What a connection set is kept in a record of that connection alone
//   (ConnRecord, by the websocket unit's connection number), across the
//   sessions it lives through, and undone at its end or the unload when it
//   said hello.
// - The table is the plug-in's copy of the host's for the run, which no
//   later run overwrites while a thread of this one may read it.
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
// sessionGeneration for readers without the lock: a message checks it before
// each call whether its session still runs. Written under sessionLock.
static std::atomic<uint64_t> currentGeneration;
static uint64 activeServerHandler;
static const TS3Functions *ts3_funcs;
static anyID whisperClients[MAX_WHISPER_CLIENTS + 1];
static int whisperCount;
// The session's connection for the talk-event path, which must not wait on
// sessionLock: activeServerHandler while a session is active (table set),
// else 0. Stored under the lock wherever the session starts or ends, read
// without it.
static std::atomic<uint64> talkHandler{0};
// A connection's end emptied the list while the host could not name the own
// client: the host's list is cleared once the ID is known again.
static bool clearOwed;

// The host calls of a session's end that it has left to a message still
// acting on that session, with the session's own handler and table.
struct OwedEnd {
    bool owed;
    bool clear; // clear the whisper list of `own`
    uint64 handler;
    const TS3Functions *funcs;
    anyID own;
    int count; // whispered clients whose volume is set back
    anyID targets[MAX_WHISPER_CLIENTS];
    float volumes[MAX_WHISPER_CLIENTS];
};
// One per message in flight: a server thread that outlived a stop may still
// be inside one while the next run's thread reads. Under sessionLock.
struct MessageSlot {
    uint64_t generation; // the session the message acts on; 0: free
    OwedEnd end;
};
constexpr int MESSAGE_SLOTS = 4;
static MessageSlot messageSlots[MESSAGE_SLOTS];

// The clients whose volume a message of the current session has set, so
// that a late end of an earlier session leaves them alone. Cleared at a
// session's start.
constexpr int CLIENT_BIT_WORDS = 65536 / 64;
static std::atomic<uint64_t> sessionVolumes[CLIENT_BIT_WORDS];

// What a connection has set, for its end (voice_connection_ended) and the
// unload (voice_unload): the clients it put above the lowest volume, or
// whose whisper a session end put back to the host's volume, on `handler`
// through `funcs`; the clients it gave a filter; and, under sessionLock,
// the clients it whispered to. Each record belongs to one connection
// (owner, its number + 1), so a thread that outlived a stop keeps to its
// own. Words are atomic: the unload and a session end meet the server
// threads here (relaxed: a lost mark only leaves a client as it was set).
struct ConnRecord {
    std::atomic<uint64_t> owner;
    std::atomic<uint64> handler;
    std::atomic<const TS3Functions *> funcs;
    std::atomic<bool> marked, hello, stopped;
    std::atomic<uint64_t> raised[CLIENT_BIT_WORDS];
    std::atomic<uint64_t> filtered[CLIENT_BIT_WORDS];
    bool whisperedAny;                    // under sessionLock
    uint64_t whispered[CLIENT_BIT_WORDS]; // under sessionLock
};
constexpr int CONN_RECORDS = 4;
static ConnRecord records[CONN_RECORDS];

// A message on the server thread: its connection's record (-1: none), the
// session it acts on and its slot (-1: none).
struct VoiceMessage {
    int record;
    uint64 handler;
    const TS3Functions *funcs;
    uint64_t generation;
    int slot;
};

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

static bool voice_bit(const std::atomic<uint64_t> *bits, anyID client) {
    return ((bits[client >> 6].load(std::memory_order_relaxed) >> (client & 63u)) & 1u) != 0;
}

static void voice_set_bit(std::atomic<uint64_t> *bits, anyID client, bool on) {
    std::atomic<uint64_t> &word = bits[client >> 6];
    const uint64_t bit = uint64_t{1} << (client & 63u);
    const uint64_t was = word.load(std::memory_order_relaxed);
    if (on && (was & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
    if (!on && (was & bit) != 0) word.fetch_and(~bit, std::memory_order_relaxed);
}

static void voice_clear_bits(std::atomic<uint64_t> *bits) {
    for (int i = 0; i < CLIENT_BIT_WORDS; ++i) bits[i].store(0, std::memory_order_relaxed);
}

// The record of connection `conn`; with `take`, a free one becomes its own
// when it has none. -1 when there is none (every record is held by a
// connection of a thread that outlived a stop: nothing is recorded).
static int voice_record_of(unsigned conn, bool take) {
    const uint64_t owner = (uint64_t)conn + 1;
    for (int i = 0; i < CONN_RECORDS; ++i)
        if (records[i].owner.load() == owner) return i;
    if (!take) return -1;
    for (int i = 0; i < CONN_RECORDS; ++i) {
        uint64_t expected = 0;
        if (records[i].owner.compare_exchange_strong(expected, owner)) return i;
    }
    return -1;
}

static void voice_mark(const VoiceMessage &m, bool raised, anyID client, bool on) {
    if (m.record < 0) return;
    ConnRecord &r = records[m.record];
    voice_set_bit(raised ? r.raised : r.filtered, client, on);
    if (on) r.marked.store(true, std::memory_order_relaxed);
}

// Forgets what the record holds; with `release` it is free for the next
// connection, else it keeps whether its connection said hello.
static void voice_record_clear(int index, bool release) {
    ConnRecord &r = records[index];
    plat_mutex_lock(&sessionLock);
    if (r.whisperedAny) memset(r.whispered, 0, sizeof r.whispered);
    r.whisperedAny = false;
    plat_mutex_unlock(&sessionLock);
    if (r.marked.exchange(false)) {
        voice_clear_bits(r.raised);
        voice_clear_bits(r.filtered);
    }
    r.handler.store(0);
    r.funcs.store(nullptr);
    if (!release) return;
    r.hello.store(false);
    r.stopped.store(false);
    r.owner.store(0);
}

// Undoes what the record's connection set: every client it raised back to
// the lowest volume on the connection it was raised on, every filter off.
// No lock held.
static void voice_record_undo(int index, bool with_volumes) {
    ConnRecord &r = records[index];
    if (!r.marked.load()) return;
    const uint64 handler = r.handler.load();
    const TS3Functions *funcs = r.funcs.load();
    const bool volumes = with_volumes && handler != 0 && funcs != nullptr;
    for (int i = 0; i < CLIENT_BIT_WORDS; ++i) {
        const uint64_t raised = volumes ? r.raised[i].exchange(0, std::memory_order_relaxed) : 0;
        const uint64_t filtered = r.filtered[i].exchange(0, std::memory_order_relaxed);
        for (unsigned b = 0; b < 64 && ((raised | filtered) >> b) != 0; ++b) {
            const anyID client = (anyID)(i * 64 + (int)b);
            if (client == 0) continue;
            if ((raised >> b) & 1u) funcs->setClientVolumeModifier(handler, client, MIN_VOLUME_DB);
            if ((filtered >> b) & 1u) audio_filter_set_muffle(client, MUFFLE_NONE);
        }
    }
}

// The volumes of a position update go on the record's connection. Marks
// made on another connection are undone first when the page said hello (it
// leaves nothing loud behind), else forgotten.
static void voice_record_session(const VoiceMessage &m) {
    if (m.record < 0) return;
    ConnRecord &r = records[m.record];
    const uint64 was = r.handler.load();
    if (was != m.handler) {
        if (was != 0) {
            if (r.hello.load()) {
                const TS3Functions *funcs = r.funcs.load();
                for (int i = 0; funcs != nullptr && i < CLIENT_BIT_WORDS; ++i) {
                    const uint64_t raised = r.raised[i].exchange(0, std::memory_order_relaxed);
                    for (unsigned b = 0; b < 64 && (raised >> b) != 0; ++b)
                        if (((raised >> b) & 1u) && i * 64 + (int)b != 0)
                            funcs->setClientVolumeModifier(was, (anyID)(i * 64 + (int)b), MIN_VOLUME_DB);
                }
            }
            voice_clear_bits(r.raised);
        }
        r.handler.store(m.handler);
    }
    r.funcs.store(m.funcs);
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
static bool voice_session_runs(const VoiceMessage &m) {
    return currentGeneration.load(std::memory_order_relaxed) == m.generation;
}

// Returns false once the message's session has ended: the rest of the
// update is not made.
static bool voice_handle_player(const VoiceMessage &m, const char *const value[PLAYER_KEYS], const char *end,
                                float range, int localInVehicle) {
    anyID client = voice_client_id(voice_int_at(value[PLAYER_ID]));
    if (client == 0) return true;
    const float x = voice_float_at(value[PLAYER_X], end);
    const float y = voice_float_at(value[PLAYER_Y], end);
    const float z = voice_float_at(value[PLAYER_Z], end);
    TS3_VECTOR position = {x, z, y};
    float distance = voice_float_at(value[PLAYER_DISTANCE], end);
    int muffled = voice_bool_at(value[PLAYER_MUFFLED]);

    if (!voice_session_runs(m)) return false;
    m.funcs->channelset3DAttributes(m.handler, client, &position);
    const float volume = voice_volume(distance, range, muffled);
    if (!voice_session_runs(m)) return false;
    m.funcs->setClientVolumeModifier(m.handler, client, volume);
    if (!voice_session_runs(m)) {
        // The session ended during the call: what undoes the page's volumes
        // may have passed already.
        if (volume > MIN_VOLUME_DB && m.record >= 0 && records[m.record].hello.load())
            m.funcs->setClientVolumeModifier(m.handler, client, MIN_VOLUME_DB);
        return false;
    }
    voice_set_bit(sessionVolumes, client, true);
    voice_mark(m, true, client, volume > MIN_VOLUME_DB);
    voice_gate_place(client, volume > MIN_VOLUME_DB);

    MuffleLevel level = MUFFLE_NONE;
    if (muffled) {
        level = MUFFLE_MUFFLED;
        if (localInVehicle && voice_bool_at(value[PLAYER_IN_VEHICLE])) level = MUFFLE_VEHICLE;
    }
    audio_filter_set_muffle(client, level);
    voice_mark(m, false, client, level != MUFFLE_NONE);
    return true;
}

static void voice_message_done(VoiceMessage *m);

// The update's host calls, on the message's session. `end` is the text's
// first NUL. Whether it placed the listener.
static bool voice_place(const VoiceMessage &m, const char *text, const char *end) {
    const char *player = voice_find(text, end, kMarkPlayer);
    if (player == nullptr) return false;
    const char *position = voice_find(player, end, kMarkPosition);
    if (position == nullptr) return false;
    TS3_VECTOR listener = voice_read_vector(position, end);
    TS3_VECTOR forward = kDefaultForward;
    const char *direction = voice_find(player, end, kMarkDirection);
    if (direction != nullptr) forward = voice_read_vector(direction, end);
    const TS3_VECTOR up = kListenerUp;
    m.funcs->systemset3DListenerAttributes(m.handler, &listener, &forward, &up);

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
        if (length <= PLAYER_ENTRY_MAX && !voice_handle_player(m, value, end, range, localInVehicle)) return true;
        if (close + 1 == end) return true;
        cursor = close + 1;
    }
}

// Takes the session's handler, table and generation under the lock and, when
// a session is active, gives the message a slot that marks it as acting on
// it: an end that comes meanwhile leaves its host calls to the message's
// voice_message_done. False without a session, or without a free slot.
static bool voice_message_begin(VoiceMessage *m) {
    m->slot = -1;
    plat_scoped_lock session(&sessionLock);
    m->handler = activeServerHandler;
    m->funcs = ts3_funcs;
    m->generation = sessionGeneration;
    if (m->handler == 0 || m->funcs == nullptr) return false;
    for (int i = 0; i < MESSAGE_SLOTS; ++i) {
        if (messageSlots[i].generation == 0) {
            messageSlots[i].generation = m->generation;
            messageSlots[i].end.owed = false;
            m->slot = i;
            return true;
        }
    }
    return false;
}

static void handle_position_update(int record, const char *text, const char *end) {
    // The gate's token comes before the session snapshot: a session change
    // after it keeps the update's placement out of the gate.
    const uint64_t gate = voice_gate_update_begin();
    VoiceMessage m = {record, 0, nullptr, 0, -1};
    if (!voice_message_begin(&m)) {
        voice_gate_update_end(gate, false);
        return;
    }
    voice_record_session(m);
    const bool placed = voice_place(m, text, end);
    voice_gate_update_end(gate, placed);
    voice_message_done(&m);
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

// A copy of the whisper list that a whisper update edits without the lock,
// with its members as bits over the 16-bit client IDs: an ID is looked up
// in one step and only a removal that finds its ID searches the list, so an
// update costs at most 64 searches of 64 entries however many IDs its text
// carries. The order is the list's own: an addition goes to the end, the
// last entry moves into a removed one's place.
struct WhisperEdit {
    anyID clients[MAX_WHISPER_CLIENTS + 1];
    int count;
    uint64_t member[CLIENT_BIT_WORDS];
};

static bool voice_whisper_has(const WhisperEdit *e, anyID id) {
    return ((e->member[id >> 6] >> (id & 63u)) & 1u) != 0;
}

static void voice_whisper_flip(WhisperEdit *e, anyID id) { e->member[id >> 6] ^= uint64_t{1} << (id & 63u); }

static void voice_whisper_add(WhisperEdit *e, anyID id) {
    // An ID of 0 is no client; stored, it would end the 0-terminated array
    // early and hide every later entry from the host.
    if (id == 0 || voice_whisper_has(e, id) || e->count >= MAX_WHISPER_CLIENTS) return;
    e->clients[e->count++] = id;
    voice_whisper_flip(e, id);
}

static void voice_whisper_remove(WhisperEdit *e, anyID id) {
    if (!voice_whisper_has(e, id)) return;
    for (int i = 0; i < e->count; ++i) {
        if (e->clients[i] == id) {
            --e->count;
            e->clients[i] = e->clients[e->count];
            voice_whisper_flip(e, id);
            return;
        }
    }
}

// Under sessionLock: the connection of record `record` whispers to `id`.
static void voice_record_whisper(int record, anyID id) {
    if (record < 0 || id == 0) return;
    ConnRecord &r = records[record];
    r.whispered[id >> 6] |= uint64_t{1} << (id & 63u);
    r.whisperedAny = true;
}

// Reads the update's lists and applies them to `e`, the whole add list
// first, whatever the order in the text.
static void voice_whisper_edit(WhisperEdit *e, const char *text) {
    memset(e->member, 0, sizeof e->member);
    for (int i = 0; i < e->count; ++i) voice_whisper_flip(e, e->clients[i]);
    const char *addList = voice_list_start(text, "\"add\"");
    const char *removeList = voice_list_start(text, "\"remove\"");
    anyID id;
    if (addList != nullptr)
        while (voice_list_next(&addList, &id)) voice_whisper_add(e, id);
    if (removeList != nullptr)
        while (voice_list_next(&removeList, &id)) voice_whisper_remove(e, id);
    e->clients[e->count] = 0;
}

// Whether the whisper list still is what `copy` was taken from. Under
// sessionLock.
static bool voice_whisper_unchanged(const anyID *copy, int count) {
    return whisperCount == count && memcmp(whisperClients, copy, (size_t)count * sizeof(anyID)) == 0;
}

// The lists are applied to a copy of the whisper list taken under the lock,
// and the result takes the list's place under the lock, unless the session
// ended or started afresh meanwhile: the lock is held for copying 65
// entries, not across the message, and the host's threads never wait for a
// long message. Within a session only the server thread edits the list; a
// list that changed all the same (a server thread that outlived a stop) is
// edited again under the lock, from what it is then.
static void voice_whisper_update(int record, const char *text) {
    VoiceMessage m = {record, 0, nullptr, 0, -1};
    if (!voice_message_begin(&m)) return;

    anyID ownClient = 0;
    if (m.funcs->getClientID(m.handler, &ownClient) != 0) {
        voice_message_done(&m);
        return;
    }

    WhisperEdit edit;
    anyID before[MAX_WHISPER_CLIENTS];
    plat_scoped_lock copy(&sessionLock);
    // The session ended or started afresh since the check above.
    if (sessionGeneration != m.generation) {
        copy.unlock();
        voice_message_done(&m);
        return;
    }
    const int countBefore = whisperCount;
    memcpy(before, whisperClients, (size_t)countBefore * sizeof(anyID));
    copy.unlock();
    edit.count = countBefore;
    memcpy(edit.clients, before, (size_t)countBefore * sizeof(anyID));
    voice_whisper_edit(&edit, text);

    plat_scoped_lock session(&sessionLock);
    if (sessionGeneration != m.generation) {
        session.unlock();
        voice_message_done(&m);
        return;
    }
    if (!voice_whisper_unchanged(before, countBefore)) {
        edit.count = whisperCount;
        memcpy(edit.clients, whisperClients, (size_t)edit.count * sizeof(anyID));
        voice_whisper_edit(&edit, text);
    }
    whisperCount = edit.count;
    memcpy(whisperClients, edit.clients, (size_t)(edit.count + 1) * sizeof(anyID));
    // Whoever the list now holds was whispered to by this connection.
    for (int i = 0; i < edit.count; ++i) voice_record_whisper(record, edit.clients[i]);
    clearOwed = false; // the list sent replaces the host's
    session.unlock();

    m.funcs->requestClientSetWhisperList(m.handler, ownClient, nullptr, edit.count > 0 ? edit.clients : nullptr,
                                         nullptr);
    voice_message_done(&m);
}

// The connection being read has ended. For one that said hello, nothing it
// set outlives it: the whisper list is emptied (at the host as soon as the
// own client is known), every client it put above the lowest volume on the
// session's connection goes back to it, in this session or an earlier one,
// and every filter it set is taken off, so a game that restarts or dies
// leaves no one whispered to, loud or filtered. A connection that never
// said hello leaves everything as it is. `act` is 0 while the server stops:
// the unload undoes what it set (voice_unload). [server thread]
void voice_connection_ended(unsigned conn, int act) {
    // Kept out first, then put back to the floor.
    voice_gate_connection_ended();
    const int record = voice_record_of(conn, false);
    if (record < 0) return;
    ConnRecord &r = records[record];
    if (!act && r.hello.load()) {
        r.stopped.store(true); // left to the unload
        return;
    }
    if (act && r.hello.load()) {
        VoiceMessage m = {record, 0, nullptr, 0, -1};
        const bool active = voice_message_begin(&m);
        if (active) {
            plat_mutex_lock(&sessionLock);
            const bool clear = sessionGeneration == m.generation && (whisperCount > 0 || clearOwed);
            if (clear) {
                whisperCount = 0;
                whisperClients[0] = 0;
                clearOwed = true; // until the host's list is cleared
            }
            plat_mutex_unlock(&sessionLock);
            anyID own = 0;
            if (m.funcs->getClientID(m.handler, &own) == 0 && clear) {
                plat_mutex_lock(&sessionLock);
                if (sessionGeneration == m.generation) clearOwed = false;
                plat_mutex_unlock(&sessionLock);
                m.funcs->requestClientSetWhisperList(m.handler, own, nullptr, nullptr, nullptr);
            }
        }
        voice_record_undo(record, active);
        // A session end that came meanwhile makes its calls after these.
        if (active) voice_message_done(&m);
    }
    voice_record_clear(record, true);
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

// The host's list, emptied in the plug-in while the own client was not
// known, is cleared now that it is.
static void voice_clear_owed(int record) {
    VoiceMessage m = {record, 0, nullptr, 0, -1};
    if (!voice_message_begin(&m)) return;
    anyID own = 0;
    if (m.funcs->getClientID(m.handler, &own) == 0) {
        plat_mutex_lock(&sessionLock);
        const bool owed = clearOwed && sessionGeneration == m.generation && whisperCount == 0;
        if (owed) clearOwed = false;
        plat_mutex_unlock(&sessionLock);
        if (owed) m.funcs->requestClientSetWhisperList(m.handler, own, nullptr, nullptr, nullptr);
    }
    voice_message_done(&m);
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

static void voice_hello(int record, const char *message, const char *end) {
    if (record >= 0) records[record].hello.store(true);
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
            const bool owed = clearOwed && current && own != 0;
            session.unlock();
            if (owed) voice_clear_owed(record);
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
    if (handler == 0 || handler != talkHandler.load(std::memory_order_acquire)) return;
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

static void voice_audio_filter(int record, const char *text) {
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
    VoiceMessage m = {record, 0, nullptr, 0, -1};
    voice_mark(m, false, client, level != MUFFLE_NONE);
}

// The type patterns, in the order they are tried.
static const VoicePattern kTypePosition = VOICE_PATTERN("\"type\":\"positionUpdate\""),
                          kTypeWhisper = VOICE_PATTERN("\"type\":\"whisperUpdate\""),
                          kTypeFilter = VOICE_PATTERN("\"type\":\"audioFilter\""),
                          kTypeHello = VOICE_PATTERN("\"type\":\"hello\""),
                          kTypeLetThrough = VOICE_PATTERN("\"type\":\"letThrough\"");

void voice_connection_message(unsigned conn, const char *text) {
    // The first type found anywhere in the text wins.
    const char *end = text + strlen(text);
    const int record = voice_record_of(conn, true);
    if (voice_find(text, end, kTypePosition) != nullptr) {
        handle_position_update(record, text, end);
        return;
    }
    if (voice_find(text, end, kTypeWhisper) != nullptr) {
        voice_whisper_update(record, text);
        return;
    }
    if (voice_find(text, end, kTypeFilter) != nullptr) {
        voice_audio_filter(record, text);
        return;
    }
    if (voice_find(text, end, kTypeHello) != nullptr) {
        voice_hello(record, text, end);
        return;
    }
    if (voice_find(text, end, kTypeLetThrough) != nullptr) voice_gate_let_through(text);
}

void voice_process_message(const char *text) { voice_connection_message(0, text); }

// ---------------------------------------------------------------------------
// Session

// The host calls that end a session: the own client's whisper list cleared
// (when its ID was known), then every whispered client's volume set back.
// With `later`, a later session runs on the same connection: its list
// (`list`, `listed` entries) goes out again after the clear, and clients
// whose volume it has set keep it. Not under sessionLock.
static void voice_end_calls(const OwedEnd &end, bool later, const anyID *list, int listed) {
    const TS3Functions *funcs = end.funcs;
    if (end.clear) funcs->requestClientSetWhisperList(end.handler, end.own, nullptr, nullptr, nullptr);
    if (end.clear && later && listed > 0)
        funcs->requestClientSetWhisperList(end.handler, end.own, nullptr, list, nullptr);
    for (int i = 0; i < end.count; ++i) {
        if (later && voice_bit(sessionVolumes, end.targets[i])) continue;
        funcs->setClientVolumeModifier(end.handler, end.targets[i], end.volumes[i]);
    }
}

// A message on the server thread has made its host calls: the end of its
// session, if it came meanwhile and left its calls to the message, is made
// now, on that session's own connection and table. When a later session
// already runs there (the message's thread outlived a stop), the end is made
// as a message of that session, so that nothing of it undoes the later one.
static void voice_message_done(VoiceMessage *m) {
    if (m->slot < 0) return;
    OwedEnd end;
    anyID list[MAX_WHISPER_CLIENTS + 1];
    int listed = 0;
    VoiceMessage later = {m->record, 0, nullptr, 0, -1};
    plat_mutex_lock(&sessionLock);
    MessageSlot &slot = messageSlots[m->slot];
    end = slot.end;
    slot.end.owed = false;
    slot.generation = 0;
    m->slot = -1;
    if (end.owed && activeServerHandler == end.handler && ts3_funcs != nullptr) {
        for (int i = 0; i < MESSAGE_SLOTS && later.slot < 0; ++i) {
            if (messageSlots[i].generation != 0) continue;
            messageSlots[i].generation = sessionGeneration;
            messageSlots[i].end.owed = false;
            later.slot = i;
            later.generation = sessionGeneration;
            later.handler = activeServerHandler;
            later.funcs = ts3_funcs;
        }
        listed = whisperCount;
        memcpy(list, whisperClients, (size_t)listed * sizeof(anyID));
        list[listed] = 0;
    }
    plat_mutex_unlock(&sessionLock);
    if (!end.owed) return;
    voice_end_calls(end, later.slot >= 0, list, listed);
    voice_message_done(&later);
}

// Ends the active session, if there is one: clears the state and makes the
// host calls of its end, or leaves them to a message that still acts on it.
// A whispered client goes back to the host's volume, or with `floor` (the
// unload) to the lowest one when a page that said hello whispered to it;
// otherwise a page that whispered to it undoes that at its end. The handler
// the session had (0 when none was active).
static uint64 voice_end_session(bool floor) {
    OwedEnd end;
    plat_mutex_lock(&sessionLock);
    end.handler = activeServerHandler;
    end.funcs = ts3_funcs;
    if (end.handler == 0 || end.funcs == nullptr) {
        plat_mutex_unlock(&sessionLock);
        return 0;
    }
    end.owed = true;
    end.count = whisperCount;
    for (int i = 0; i < end.count; ++i) {
        const anyID client = whisperClients[i];
        bool hello_whispered = false;
        for (int k = 0; k < CONN_RECORDS; ++k) {
            ConnRecord &r = records[k];
            if (!r.whisperedAny || ((r.whispered[client >> 6] >> (client & 63u)) & 1u) == 0) continue;
            if (!floor && r.handler.load() == 0) {
                r.handler.store(end.handler);
                r.funcs.store(end.funcs);
            }
            if (!floor && r.handler.load() == end.handler) voice_mark(VoiceMessage{k, 0, nullptr, 0, -1}, true, client, true);
            if (r.hello.load()) hello_whispered = true;
        }
        end.targets[i] = client;
        end.volumes[i] = floor && hello_whispered ? MIN_VOLUME_DB : FULL_VOLUME_DB;
    }
    whisperCount = 0;
    clearOwed = false;
    ts3_funcs = nullptr;
    activeServerHandler = 0;
    talkHandler.store(0, std::memory_order_release);
    const uint64_t ended = sessionGeneration++;
    currentGeneration.store(sessionGeneration);
    plat_mutex_unlock(&sessionLock);
    voice_gate_session(0);

    end.own = 0;
    end.clear = end.funcs->getClientID(end.handler, &end.own) == 0;
    plat_mutex_lock(&sessionLock);
    bool left_to_message = false;
    for (int i = 0; i < MESSAGE_SLOTS && !left_to_message; ++i) {
        if (messageSlots[i].generation != ended) continue;
        messageSlots[i].end = end;
        left_to_message = true;
    }
    plat_mutex_unlock(&sessionLock);
    if (!left_to_message) voice_end_calls(end, false, nullptr, 0);
    return end.handler;
}

void voice_init(const TS3Functions *table) {
    // A session that is active ends first, as at a disconnection: the host
    // must not keep whispering to a list the new session has forgotten.
    const uint64 ended = voice_end_session(false);

    uint64 *list = nullptr;
    int listed = 0;
    uint64 first = 0;
    if (table->getServerConnectionHandlerList(&list) == 0 && list != nullptr) {
        first = list[0];
        listed = 1;
        table->freeMemory(list);
    }

    voice_clear_bits(sessionVolumes);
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
    talkHandler.store(handler, std::memory_order_release);
    ++sessionGeneration;
    currentGeneration.store(sessionGeneration);
    plat_mutex_unlock(&sessionLock);
    voice_gate_session(handler);

    if (handler != 0) table->systemset3DSettings(handler, DISTANCE_FACTOR, ROLLOFF_SCALE);
    voice_state_changed();
}

void voice_shutdown(void) {
    if (voice_end_session(false) != 0) voice_state_changed();
}

void voice_unload(void) {
    uint64 handler;
    const TS3Functions *funcs;
    voice_session_get(&handler, &funcs, nullptr);
    const bool active = handler != 0 && funcs != nullptr;
    for (int i = 0; i < CONN_RECORDS; ++i)
        if (records[i].owner.load() != 0 && records[i].hello.load()) voice_record_undo(i, active);
    // The records still say which clients a page that said hello whispered to.
    const bool ended = voice_end_session(true) != 0;
    // A connection still served by a thread that outlived the stop keeps its
    // record, emptied, until its end.
    for (int i = 0; i < CONN_RECORDS; ++i)
        if (records[i].owner.load() != 0) voice_record_clear(i, records[i].stopped.load());
    if (ended) voice_state_changed();
}
