// The voice unit's scanners: pure functions over a message's bytes. Messages
// are not parsed as JSON: fixed patterns are found by plain substring search,
// bounded by the message's end (its first NUL, taken once), and a value is
// read where a pattern ends. Nothing allocates; every number goes to the
// unit's one conversion, voice_strtod_in (voice_number.h). [any thread]
#ifndef QEM_VOICE_SCAN_H
#define QEM_VOICE_SCAN_H

#include "host/ts3_host.h"

#include <cstddef>
#include <cstdint>

// The room for a key pattern built at run time (json_get_*), its NUL
// included.
constexpr size_t VOICE_PATTERN_SIZE = 64;
// Client IDs are the low 16 bits of the number given.
constexpr unsigned CLIENT_ID_MASK = 0xFFFFu;

// Fills `pattern` (VOICE_PATTERN_SIZE bytes) with the key pattern `"key":`,
// the bytes that bounded formatting of "\"%s\":" into the buffer gives: a
// result longer than 63 characters is cut there, so a key of 61 characters
// loses the colon and one of 62 the closing quote too. Returns the length.
size_t voice_key_pattern(char *pattern, const char *key);

// A fixed pattern and its length, for the lookups of the handlers: the same
// bytes as voice_key_pattern gives for the key (all keys are short).
struct VoicePattern {
    const char *text;
    size_t length;
};
// Macros, not functions: they join string literals and take their size at
// compile time, which a constexpr function over a const char * cannot.
#define VOICE_PATTERN(literal) \
    { literal, sizeof(literal) - 1 }
#define VOICE_KEY(key) VOICE_PATTERN("\"" key "\":")

// Whether the pattern stands at p, wholly before end.
inline bool voice_matches_at(const char *p, const char *end, const char *pattern, size_t length) {
    if (static_cast<size_t>(end - p) < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (p[i] != pattern[i]) return false;
    return true;
}

// The first occurrence of the pattern in [from, end), where end is the
// text's first NUL: what strstr(from, pattern) finds. Null when none.
const char *voice_find(const char *from, const char *end, const char *pattern, size_t length);
inline const char *voice_find(const char *from, const char *end, VoicePattern pattern) {
    return voice_find(from, end, pattern.text, pattern.length);
}

// The blanks and tabs between a key's colon and its value are skipped.
inline const char *voice_skip_blanks(const char *at) {
    while (*at == ' ' || *at == '\t') ++at;
    return at;
}

// The decimal value of the digit run at *cursor, modulo 2^32; *cursor moves
// past the run.
uint32_t voice_digit_run(const char **cursor);

// The low 16 bits of a number taken from a message: a client ID, 0 for none.
inline anyID voice_client_id(int value) { return static_cast<anyID>(static_cast<unsigned>(value) & CLIENT_ID_MASK); }

// The value conversions at the place a key's value starts (null: the key is
// missing): atoi rules (a digit run beyond the int range modulo 2^32), a t or
// T, and atof rules rounded to float (out of range gives an infinity), with
// the decimal point whatever the process locale; `end` is the text's first
// NUL.
int voice_int_at(const char *p);
inline int voice_bool_at(const char *p) { return p != nullptr && (*p == 't' || *p == 'T') ? 1 : 0; }
float voice_float_at(const char *p, const char *end);

// The same, by the first pattern in [text, end), blanks and tabs skipped
// after it.
int voice_get_int(const char *text, const char *end, VoicePattern key);
int voice_get_bool(const char *text, const char *end, VoicePattern key);
float voice_get_float(const char *text, const char *end, VoicePattern key);

// The keys of one player-list element: "tsClientId", "x", "y", "z",
// "distance", "muffled", "isInVehicle". Their first letters differ, so at
// every quote the letter after it names the only key that can start there.
enum { PLAYER_ID, PLAYER_X, PLAYER_Y, PLAYER_Z, PLAYER_DISTANCE, PLAYER_MUFFLED, PLAYER_IN_VEHICLE, PLAYER_KEYS };

// One element that starts at the '{' before `from`, in the text that ends at
// `end` (its first NUL): finds the element's end, the first '}' in
// [from, end), and before it the first occurrence of each player key:
// value[k] is the place right after the key's pattern with blanks and tabs
// skipped, or null, the same places as a search for each key in a copy of
// the element. Returns the '}', or null when there is none. The plain form
// goes byte by byte; the fast form (voice_fast.cpp), a block of bytes at a
// time, gives the same results.
const char *voice_player_scan(const char *from, const char *end, const char *value[PLAYER_KEYS]);
const char *voice_player_scan_fast(const char *from, const char *end, const char *value[PLAYER_KEYS]);

// The scans' step at a quote p < end inside an element: when the quote
// starts the first occurrence of a player key, value[k] gets the place after
// it.
void voice_player_quote(const char *p, const char *end, const char *value[PLAYER_KEYS]);

// The plain scan from p on, with value[] as found so far.
const char *voice_player_scan_rest(const char *p, const char *end, const char *value[PLAYER_KEYS]);

// The list of client IDs after the first `key` (quotes included) of the
// text: the character after the first '[' at or after the key, null when
// either is missing. voice_list_next reads the next ID at *cursor: every run
// of digits is a number, anything else is skipped, the list ends at its
// first ']' or the text's end; 0 when it has ended, else 1 with the number's
// low 16 bits in *id (which may be 0).
const char *voice_list_start(const char *text, const char *key);
int voice_list_next(const char **cursor, anyID *id);

#endif
