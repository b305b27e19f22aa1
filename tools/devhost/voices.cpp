// Test voices through the plug-in's playback hook, and what they tell about
// a client's filter level.
//
// The plug-in keeps each client's filter level inside its filter bank; the
// only way to observe it from the host's side is the playback hook, as the
// voice client uses it: it hands the plug-in a block of a client's decoded
// voice and plays what comes back. The devhost does the same with a test
// voice for every client it knows: a steady sum of five tones, continued
// from block to block as one voice, so the filter state runs on just as it
// does for a player who speaks. From each block it measures the gain at the
// five tones and names the level whose filter has that response (the host
// toolkit's filter probe). A level is
// therefore known only as of the last block that passed the hook, never
// guessed from the messages (the devhost does not see them).
#include "voices.h"

#include "hostkit/filter_probe.h"
#include "state.h"
#include "view.h"

#include <cmath>
#include <cstring>

namespace devhost {

namespace {

const double kPi = 3.14159265358979323846;
const double kRate = 48000.0;
// Multiples of 100 Hz: each fits whole periods into the 480-sample window.
const double kTones[] = {100, 1000, 2000, 6000, 12000};
const int kToneCount = 5;
const double kToneAmplitude = 1500; // five tones stay below the radio clamp at 1.3x

// The window: the block's second half, after a level change's transient.
const int kWindow = 480;

} // namespace

void test_voice(unsigned long long start, short *out, int frames) {
    for (int i = 0; i < frames; ++i) {
        unsigned long long n = start + (unsigned long long)i;
        double v = 0;
        for (double f : kTones) {
            // The phase in whole cycles first, so that long runs stay exact.
            unsigned long long cycles = (unsigned long long)f * n;
            double phase = (double)(cycles % 48000ull) / kRate;
            v += kToneAmplitude * std::sin(2 * kPi * phase);
        }
        out[i] = (short)std::lround(v);
    }
}

double rms(const short *s, int n) {
    if (n <= 0) return 0;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += (double)s[i] * s[i];
    return std::sqrt(sum / n);
}

int classify_block(const short *in, const short *out, int frames) {
    bool zeros = true, input = false;
    for (int i = 0; i < frames; ++i) {
        zeros = zeros && out[i] == 0;
        input = input || in[i] != 0;
    }
    if (zeros && input) return LEVEL_SILENT;
    const int level = filter_probe::classify(in, out, frames, kTones, kToneCount, kWindow);
    return level == filter_probe::kUnrecognised ? LEVEL_UNRECOGNISED : level;
}

void voice_block(Plugin *p, anyID client, bool talk) {
    if (!p->running) {
        if (talk) {
            Guard g;
            note("the plug-in is not running: no voice to filter",
                 Json().str("event", "notice").str("text", "not running"));
        }
        return;
    }
    unsigned long long start;
    uint64 handler = 1;
    {
        Guard g;
        State &s = state();
        start = s.voices[client].samples;
        for (const auto &c : s.clients)
            if (c.first.second == client) {
                handler = c.first.first;
                break;
            }
    }
    short in[kBlockFrames], out[kBlockFrames];
    test_voice(start, in, kBlockFrames);
    std::memcpy(out, in, sizeof in);
    p->m.onEditPlaybackVoiceDataEvent(handler, client, out, kBlockFrames, 1);
    int level = classify_block(in, out, kBlockFrames);
    double before = rms(in, kBlockFrames), after = rms(out, kBlockFrames);

    Guard g;
    Voice &v = state().voices[client];
    int previous = v.level;
    v.samples = start + kBlockFrames;
    v.level = level;
    v.rms_in = before;
    v.rms_out = after;
    if (level != previous && !(previous == LEVEL_UNHEARD && level == LEVEL_NONE)) {
        Json j;
        j.num("t", now()).str("event", "filter").integer("client", client).str("level", level_name(level));
        if (previous == LEVEL_UNHEARD)
            j.null("previous");
        else
            j.str("previous", level_name(previous));
        emit(fmt("filter client %u -> %s", client, level_name(level)), j.str("source", "playback hook").done());
    }
    if (talk) {
        double db = 20 * std::log10((after + 1e-9) / (before + 1e-9));
        Json j;
        j.num("t", now())
            .str("event", "talk")
            .integer("client", client)
            .str("level", level_name(level))
            .num("rmsBefore", before)
            .num("rmsAfter", after);
        emit(fmt("talk client %u (%s): block level %.0f -> %.0f RMS (%+.1f dB)", client, level_name(level), before,
                 after, db),
             j.done());
    }
}

void voice_tick(Plugin *p) {
    std::vector<anyID> ids;
    {
        Guard g;
        if (!state().voices_on) return;
        ids = known_clients();
    }
    if (ids.size() > (size_t)kMaxVoices) ids.resize((size_t)kMaxVoices);
    for (anyID id : ids) voice_block(p, id, false);
}

} // namespace devhost
