// The audioFilter message: a filter for one client's voice in the playback
// hook.
#ifndef QEM_VOICE_FILTER_H
#define QEM_VOICE_FILTER_H

// An audioFilter of the connection of record `record` (-1: none): "radio"
// or "muffled" as the value of "filter" sets that filter, anything else
// takes it off. [server thread] no allocation, no host calls.
void voice_audio_filter(int record, const char *text);

#endif
