// Which filter level a voice block came through, told from the host's side
// as the voice client would hear it: the gain at a few test tones, measured
// in the block before and after the playback hook, against the responses of
// the one-pole filters that the plug-in's filter bank documents. For the
// devhost's voices and the test host's demo.
#ifndef QEM_HOSTKIT_FILTER_PROBE_H
#define QEM_HOSTKIT_FILTER_PROBE_H

namespace filter_probe {

// The plug-in's level numbers; -1 for a block filtered like none of them.
enum : int { kNone = 0, kLight = 1, kMuffled = 2, kVehicle = 3, kRadio = 4, kUnrecognised = -1 };

// The gain (a factor) of a level's filter at f Hz, at 48000 Hz; 0 for a
// number that is no level.
double model_gain(int level, double f);

// kNone when `out` equals `in` bit for bit; otherwise the level (kLight to
// kRadio) whose gains at the tones match those measured over the last
// `window` of the `frames` samples within 1.5 dB (root mean square over the
// tones), or kUnrecognised (also when frames < window). Each tone must fit
// whole periods into the window, and the window must come after the
// transient of a level change (a few hundred samples).
int classify(const short *in, const short *out, int frames, const double *tones, int tone_count, int window);

} // namespace filter_probe

#endif
