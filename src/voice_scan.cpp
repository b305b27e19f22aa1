// The voice unit's scanners (voice_scan.h) and the public value lookups
// (json_get_*, voice.h). The keys of one player-list element are looked for
// in the element's stretch only, in one pass; the fast form of that pass is
// in voice_fast.cpp.
#include "voice_scan.h"

#include "voice.h"
#include "voice_number.h"

#include <cstring>

size_t voice_key_pattern(char *pattern, const char *key) {
    size_t n = 0;
    pattern[n++] = '"';
    while (*key != '\0' && n < VOICE_PATTERN_SIZE - 1) pattern[n++] = *key++;
    if (n < VOICE_PATTERN_SIZE - 1) pattern[n++] = '"';
    if (n < VOICE_PATTERN_SIZE - 1) pattern[n++] = ':';
    pattern[n] = '\0';
    return n;
}

const char *voice_find(const char *from, const char *end, const char *pattern, size_t length) {
    if (length == 0) return from;
    if (static_cast<size_t>(end - from) < length) return nullptr;
    const char *last = end - length; // the last place a match can start
    const char first = pattern[0];
    if (length == 1) return static_cast<const char *>(memchr(from, first, static_cast<size_t>(last - from) + 1));
    const char second = pattern[1];
    for (const char *p = from; p <= last; ++p) {
        if (p[0] == first && p[1] == second && voice_matches_at(p + 2, end, pattern + 2, length - 2)) return p;
    }
    return nullptr;
}

// The place right after the first pattern in [text, end), with blanks and
// tabs skipped; null when the key is not there.
static const char *voice_value_start(const char *text, const char *end, VoicePattern key) {
    const char *at = voice_find(text, end, key);
    if (at == nullptr) return nullptr;
    return voice_skip_blanks(at + key.length);
}

uint32_t voice_digit_run(const char **cursor) {
    const char *p = *cursor;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    *cursor = p;
    return value;
}

// The int whose two's-complement bits are `bits`, without an
// implementation-defined conversion.
static int voice_int_from_bits(uint32_t bits) {
    if (bits <= 0x7FFFFFFFu) return static_cast<int>(bits);
    return -static_cast<int>(~bits) - 1;
}

int voice_int_at(const char *p) {
    if (p == nullptr) return 0;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p; // blank, \t \n \v \f \r
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = voice_digit_run(&p);
    if (negative) value = 0u - value;
    return voice_int_from_bits(value);
}

float voice_float_at(const char *p, const char *end) {
    // The double rounded to the nearest float, as atof's result stored in one.
    return p == nullptr ? 0.0f : static_cast<float>(voice_strtod_in(p, end, nullptr));
}

int voice_get_int(const char *text, const char *end, VoicePattern key) {
    return voice_int_at(voice_value_start(text, end, key));
}

int voice_get_bool(const char *text, const char *end, VoicePattern key) {
    return voice_bool_at(voice_value_start(text, end, key));
}

float voice_get_float(const char *text, const char *end, VoicePattern key) {
    return voice_float_at(voice_value_start(text, end, key), end);
}

int json_get_int(const char *text, const char *key) {
    char pattern[VOICE_PATTERN_SIZE];
    const VoicePattern k = {pattern, voice_key_pattern(pattern, key)};
    return voice_get_int(text, text + strlen(text), k);
}

int json_get_bool(const char *text, const char *key) {
    char pattern[VOICE_PATTERN_SIZE];
    const VoicePattern k = {pattern, voice_key_pattern(pattern, key)};
    return voice_get_bool(text, text + strlen(text), k);
}

float json_get_float(const char *text, const char *key) {
    char pattern[VOICE_PATTERN_SIZE];
    const VoicePattern k = {pattern, voice_key_pattern(pattern, key)};
    return voice_get_float(text, text + strlen(text), k);
}

// The keys of one player-list element, in the order of PLAYER_ID ...
static const VoicePattern kPlayerKeys[PLAYER_KEYS] = {
    VOICE_KEY("tsClientId"), VOICE_KEY("x"),       VOICE_KEY("y"),          VOICE_KEY("z"),
    VOICE_KEY("distance"),   VOICE_KEY("muffled"), VOICE_KEY("isInVehicle")};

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

const char *voice_player_scan(const char *from, const char *end, const char *value[PLAYER_KEYS]) {
    for (int k = 0; k < PLAYER_KEYS; ++k) value[k] = nullptr;
    return voice_player_scan_rest(from, end, value);
}

const char *voice_list_start(const char *text, const char *key) {
    const char *at = strstr(text, key);
    if (at == nullptr) return nullptr;
    const char *open = strchr(at, '[');
    return open != nullptr ? open + 1 : nullptr;
}

int voice_list_next(const char **cursor, anyID *id) {
    const char *p = *cursor;
    while (*p != '\0' && *p != ']' && !(*p >= '0' && *p <= '9')) ++p;
    if (*p == '\0' || *p == ']') {
        *cursor = p;
        return 0;
    }
    *id = static_cast<anyID>(voice_digit_run(&p) & CLIENT_ID_MASK);
    *cursor = p;
    return 1;
}
