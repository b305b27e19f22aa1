// The position update (voice_position.h). Every {...} stretch after the
// player list's '[' is an element, read in one pass (voice_player_scan_fast);
// the update stops at the first call its session did not outlive.
#include "voice_position.h"

#include "audio_filter.h"
#include "voice.h"
#include "voice_gate.h"
#include "voice_records.h"
#include "voice_scan.h"
#include "voice_session.h"

#include <cstring>
#include <limits>

static_assert(std::numeric_limits<float>::is_iec559, "volumes and positions are IEEE single precision");

// The keys and marks of a position update.
static const VoicePattern kKeyX = VOICE_KEY("x"), kKeyY = VOICE_KEY("y"), kKeyZ = VOICE_KEY("z");
static const VoicePattern kKeyInVehicle = VOICE_KEY("isInVehicle"), kKeyVoiceRange = VOICE_KEY("voiceRange");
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

// One element of the player list, with the places of its keys' values
// (voice_player_scan). The keys were searched in the element alone, as in a
// NUL-terminated copy of it, and no value that is read goes on past the
// element's '}' (a number, a flag or blanks end there at the latest).
// Returns false once the message's session has ended: the rest of the
// update is not made.
static bool voice_handle_player(const VoiceSessionMessage &m, const char *const value[PLAYER_KEYS], const char *end,
                                float range, int localInVehicle) {
    anyID client = voice_client_id(voice_int_at(value[PLAYER_ID]));
    if (client == 0) return true;
    const float x = voice_float_at(value[PLAYER_X], end);
    const float y = voice_float_at(value[PLAYER_Y], end);
    const float z = voice_float_at(value[PLAYER_Z], end);
    TS3_VECTOR position = {x, z, y};
    float distance = voice_float_at(value[PLAYER_DISTANCE], end);
    int muffled = voice_bool_at(value[PLAYER_MUFFLED]);

    const uint64 handler = m.session.handler;
    const TS3Functions *funcs = m.session.funcs;
    if (!m.session_runs()) return false;
    funcs->channelset3DAttributes(handler, client, &position);
    const float volume = voice_volume(distance, range, muffled);
    if (!m.session_runs()) return false;
    funcs->setClientVolumeModifier(handler, client, volume);
    if (!m.session_runs()) {
        // The session ended during the call: what undoes the page's volumes
        // may have passed already.
        if (volume > MIN_VOLUME_DB && m.record >= 0 && records[m.record].hello.load())
            funcs->setClientVolumeModifier(handler, client, MIN_VOLUME_DB);
        return false;
    }
    voice_set_bit(sessionVolumes, client, true);
    voice_record_mark(m.record, true, client, volume > MIN_VOLUME_DB);
    voice_gate_place(client, volume > MIN_VOLUME_DB);

    MuffleLevel level = MUFFLE_NONE;
    if (muffled) {
        level = MUFFLE_MUFFLED;
        if (localInVehicle && voice_bool_at(value[PLAYER_IN_VEHICLE])) level = MUFFLE_VEHICLE;
    }
    audio_filter_set_muffle(client, level);
    voice_record_mark(m.record, false, client, level != MUFFLE_NONE);
    return true;
}

// The update's host calls, on the message's session. `end` is the text's
// first NUL. Whether it placed the listener.
static bool voice_place(const VoiceSessionMessage &m, const char *text, const char *end) {
    const char *player = voice_find(text, end, kMarkPlayer);
    if (player == nullptr) return false;
    const char *position = voice_find(player, end, kMarkPosition);
    if (position == nullptr) return false;
    TS3_VECTOR listener = voice_read_vector(position, end);
    TS3_VECTOR forward = kDefaultForward;
    const char *direction = voice_find(player, end, kMarkDirection);
    if (direction != nullptr) forward = voice_read_vector(direction, end);
    const TS3_VECTOR up = kListenerUp;
    m.session.funcs->systemset3DListenerAttributes(m.session.handler, &listener, &forward, &up);

    const char *nearby = voice_find(text, end, kMarkNearby);
    if (nearby == nullptr) return true;
    const char *open = static_cast<const char *>(memchr(nearby, '[', static_cast<size_t>(end - nearby)));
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
        const char *begin = static_cast<const char *>(memchr(cursor, '{', static_cast<size_t>(end - cursor)));
        if (begin == nullptr) return true;
        const char *close = voice_player_scan_fast(begin + 1, end, value);
        if (close == nullptr) return true;
        const size_t length = static_cast<size_t>(close - begin) + 1;
        if (length <= PLAYER_ENTRY_MAX && !voice_handle_player(m, value, end, range, localInVehicle)) return true;
        if (close + 1 == end) return true;
        cursor = close + 1;
    }
}

void voice_position_update(int record, const char *text, const char *end) {
    // The gate's token comes before the session snapshot: a session change
    // after it keeps the update's placement out of the gate.
    const uint64_t gate = voice_gate_update_begin();
    const VoiceSessionMessage m(record);
    if (!m.active()) {
        voice_gate_update_end(gate, false);
        return;
    }
    voice_record_session(m);
    const bool placed = voice_place(m, text, end);
    voice_gate_update_end(gate, placed);
}
