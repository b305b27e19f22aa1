// Test voices through the plug-in's playback hook, and what they tell about
// a client's filter level.
#ifndef QEM_DEVHOST_VOICES_H
#define QEM_DEVHOST_VOICES_H

#include "host.h"

#include <vector>

namespace devhost {

const int kBlockFrames = 960; // 20 ms at 48000 Hz, as the voice client hands them
const int kMaxVoices = 64;    // test voices per tick at most

// Fills `frames` mono samples of a client's test voice from sample `start` on.
void test_voice(unsigned long long start, short *out, int frames);
// Names the level from one block of the test voice before and after the hook.
int classify_block(const short *in, const short *out, int frames);
// Pushes the next block of the client's test voice through the hook and
// notes what was heard: a filter line when the level changed, and with
// `talk` a line with the block's level before and after. Main thread.
void voice_block(Plugin *p, anyID client, bool talk);
// One block for every known client (at most kMaxVoices). Main thread.
void voice_tick(Plugin *p);
double rms(const short *s, int n);

} // namespace devhost

#endif
