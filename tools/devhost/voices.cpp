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
// five tones and names the level whose filter has that response. A level is
// therefore known only as of the last block that passed the hook, never
// guessed from the messages (the devhost does not see them).
#include "voices.h"

#include "state.h"
#include "view.h"

#include <cmath>
#include <complex>
#include <cstring>

namespace devhost {

namespace {

const double kPi = 3.14159265358979323846;
const double kRate = 48000.0;
// Multiples of 100 Hz: each fits whole periods into the 480-sample window.
const double kTones[] = {100, 1000, 2000, 6000, 12000};
const int kToneCount = 5;
const double kToneAmplitude = 1500; // five tones stay below the radio clamp at 1.3x

// Coefficients of the levels, as the plug-in's filter bank documents them.
const double kLp3000 = 0.28196982, kLp1500 = 0.16412391, kLp800 = 0.09479305, kHp300 = 0.037786055;

std::complex<double> one_pole_lp(double a, std::complex<double> zinv) { return a / (1.0 - (1.0 - a) * zinv); }
std::complex<double> one_pole_hp(double b, std::complex<double> zinv) {
    return (1.0 - b) * (1.0 - zinv) / (1.0 - (1.0 - b) * zinv);
}

// The window: the block's second half, after a level change's transient.
const int kWindow = 480;

std::complex<double> dft_at(const short *x, int n, double f) {
    std::complex<double> sum = 0;
    for (int i = 0; i < n; ++i) {
        double w = 2 * kPi * f * i / kRate;
        sum += std::complex<double>(x[i] * std::cos(w), -x[i] * std::sin(w));
    }
    return sum;
}

} // namespace

double model_gain(int level, double f) {
    std::complex<double> zinv = std::polar(1.0, -2 * kPi * f / kRate);
    switch (level) {
    case LEVEL_NONE: return 1.0;
    case LEVEL_LIGHT: return std::abs(one_pole_lp(kLp3000, zinv));
    case LEVEL_MUFFLED: return std::abs(one_pole_lp(kLp1500, zinv));
    case LEVEL_VEHICLE: return std::abs(one_pole_lp(kLp800, zinv));
    case LEVEL_RADIO: return 1.3 * std::abs(one_pole_lp(kLp3000, zinv) * one_pole_hp(kHp300, zinv));
    default: return 0.0;
    }
}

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
    if (std::memcmp(in, out, (size_t)frames * sizeof(short)) == 0) return LEVEL_NONE;
    if (frames < kWindow) return LEVEL_UNRECOGNISED;
    const short *xi = in + frames - kWindow, *xo = out + frames - kWindow;
    double measured[kToneCount];
    for (int k = 0; k < kToneCount; ++k) {
        double a = std::abs(dft_at(xi, kWindow, kTones[k])), b = std::abs(dft_at(xo, kWindow, kTones[k]));
        measured[k] = 20 * std::log10((b + 1e-9) / (a + 1e-9));
    }
    int best = LEVEL_UNRECOGNISED;
    double best_err = 1e300;
    for (int level = LEVEL_LIGHT; level <= LEVEL_RADIO; ++level) {
        double err = 0;
        for (int k = 0; k < kToneCount; ++k) {
            double d = measured[k] - 20 * std::log10(model_gain(level, kTones[k]));
            err += d * d;
        }
        if (err < best_err) {
            best_err = err;
            best = level;
        }
    }
    // Within 1.5 dB at every tone on average, or it is none of them.
    return std::sqrt(best_err / kToneCount) <= 1.5 ? best : LEVEL_UNRECOGNISED;
}

void voice_block(Plugin *p, anyID client, bool talk) {
    if (!p->running) {
        if (talk) {
            Guard g;
            note("the plug-in is not running: no voice to filter", Json().str("event", "notice").str("text", "not running"));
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
        if (previous == LEVEL_UNHEARD) j.null("previous"); else j.str("previous", level_name(previous));
        emit(fmt("filter client %u -> %s", client, level_name(level)), j.str("source", "playback hook").done());
    }
    if (talk) {
        double db = 20 * std::log10((after + 1e-9) / (before + 1e-9));
        Json j;
        j.num("t", now()).str("event", "talk").integer("client", client).str("level", level_name(level))
            .num("rmsBefore", before).num("rmsAfter", after);
        emit(fmt("talk client %u (%s): block level %.0f -> %.0f RMS (%+.1f dB)", client, level_name(level),
                 before, after, db),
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
