#include "audio_filter.h"
// (being written)
void audio_filter_init(void) {}
void audio_filter_set_muffle(anyID, MuffleLevel) {}
MuffleLevel audio_filter_get_muffle(anyID) { return MUFFLE_NONE; }
void audio_filter_process(anyID, short *, int, int) {}
void audio_filter_reset_all(void) {}
void audio_filter_shutdown(void) {}
