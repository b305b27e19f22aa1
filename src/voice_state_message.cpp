// The game channel's state message as it goes out: the state, with the count
// of events dropped before it spliced in. Apart from voice.cpp so that the
// server's fuzz targets take the real wording without the rest of the unit.
#include "voice.h"

#include "websocket.h"

#include <cstdio>
#include <cstring>

int voice_state_message(char *out, const char *state, int length, unsigned dropped) {
    memcpy(out, state, (size_t)length);
    if (dropped == 0) return length;
    // ,"dropped":N and the closing brace again; no comma in an empty object.
    int before = length - 2;
    while (before > 0 && (state[before] == ' ' || state[before] == '\t' || state[before] == '\r' || state[before] == '\n'))
        --before;
    const char *comma = before >= 0 && state[before] == '{' ? "" : ",";
    const int extra = snprintf(out + length - 1, WS_STATE_EXTRA_MAX, "%s\"dropped\":%u", comma, dropped);
    out[length - 1 + extra] = state[length - 1];
    return length + extra;
}
