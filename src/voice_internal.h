// What voice.cpp shares with its fast element scan (voice_fast.cpp): the
// keys of one player-list element and the scan's contract, in its plain form
// (voice.cpp) and its fast form, which give the same results.
#ifndef QEM_VOICE_INTERNAL_H
#define QEM_VOICE_INTERNAL_H

#include "host/ts3_host.h"

// The keys of one player-list element: "tsClientId", "x", "y", "z",
// "distance", "muffled", "isInVehicle". Their first letters differ, so at
// every quote the letter after it names the only key that can start there.
enum { PLAYER_ID, PLAYER_X, PLAYER_Y, PLAYER_Z, PLAYER_DISTANCE, PLAYER_MUFFLED, PLAYER_IN_VEHICLE, PLAYER_KEYS };

// One element that starts at the '{' before `from`, in the text that ends at
// `end` (its first NUL): finds the element's end, the first '}' in
// [from, end), and before it the first occurrence of each player key:
// value[k] is the place right after the key's pattern with blanks and tabs
// skipped, or null, the same places as a search for each key in a copy of
// the element. Returns the '}', or null when there is none.
// [server thread, in a position update; tests on any thread] no allocation.
const char *voice_player_scan(const char *from, const char *end, const char *value[PLAYER_KEYS]);
const char *voice_player_scan_fast(const char *from, const char *end, const char *value[PLAYER_KEYS]);

// The scans' step at a quote p < end inside an element: when the quote
// starts the first occurrence of a player key, value[k] gets the place after
// it. [voice.cpp]
void voice_player_quote(const char *p, const char *end, const char *value[PLAYER_KEYS]);

// The plain scan from p on, with value[] as found so far. [voice.cpp]
const char *voice_player_scan_rest(const char *p, const char *end, const char *value[PLAYER_KEYS]);

// The list of client IDs after the first `key` (quotes included) of the
// text: the character after the first '[' at or after the key, null when
// either is missing. voice_list_next reads the next ID at *cursor: every
// run of digits is a number, anything else is skipped, the list ends at its
// first ']' or the text's end; 0 when it has ended, else 1 with the number's
// low 16 bits in *id (which may be 0). [voice.cpp; the whisper list and the
// gate's letThrough set]
const char *voice_list_start(const char *text, const char *key);
int voice_list_next(const char **cursor, anyID *id);

#endif
