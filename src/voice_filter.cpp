// The audioFilter message (voice_filter.h).
#include "voice_filter.h"

#include "audio_filter.h"
#include "voice.h"
#include "voice_records.h"
#include "voice_scan.h"

#include <cstring>

// The filter key with its value's opening quote, and the two values read.
static const VoicePattern kFilterKey = VOICE_PATTERN("\"filter\":\""), kFilterRadio = VOICE_PATTERN("radio"),
                          kFilterMuffled = VOICE_PATTERN("muffled");

void voice_audio_filter(int record, const char *text) {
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
    voice_record_mark(record, false, client, level != MUFFLE_NONE);
}
