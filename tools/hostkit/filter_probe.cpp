/*
 * Identifies the filter between two sample blocks by comparing gains measured at test tones with
 * gains computed from one-pole formulas. classify takes a single-frequency DFT of both blocks at
 * each tone, turns the magnitude ratio into dB and keeps the level whose model_gain values give
 * the smallest squared error. No state is kept between calls.
 */
#include "filter_probe.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace filter_probe {

namespace {

const double kPi = 3.14159265358979323846;
const double kRate = 48000.0;

// Coefficients of the levels, as the plug-in's filter bank documents them.
const double kLp3000 = 0.28196982, kLp1500 = 0.16412391, kLp800 = 0.09479305, kHp300 = 0.037786055;

// Each coefficient is w / (1 + w) with w = 2 * pi * fc / kRate: for 3000 Hz, w = 0.3927 gives
// 0.28197.
std::complex<double> one_pole_lp(double a, std::complex<double> zinv) { return a / (1.0 - (1.0 - a) * zinv); }
std::complex<double> one_pole_hp(double b, std::complex<double> zinv) {
    return (1.0 - b) * (1.0 - zinv) / (1.0 - (1.0 - b) * zinv);
}

std::complex<double> dft_at(const short *x, int n, double f) {
    std::complex<double> sum = 0;
    for (int i = 0; i < n; ++i) {
        double w = 2 * kPi * f * i / kRate;
        sum += std::complex<double>(x[i] * std::cos(w), -x[i] * std::sin(w));
    }
    // Left unscaled: both blocks are summed over the same window length, so the factor cancels in
    // the ratio.
    return sum;
}

} // namespace

double model_gain(int level, double f) {
    std::complex<double> zinv = std::polar(1.0, -2 * kPi * f / kRate);
    switch (level) {
    case kNone: return 1.0;
    case kLight: return std::abs(one_pole_lp(kLp3000, zinv));
    case kMuffled: return std::abs(one_pole_lp(kLp1500, zinv));
    case kVehicle: return std::abs(one_pole_lp(kLp800, zinv));
    case kRadio: return 1.3 * std::abs(one_pole_lp(kLp3000, zinv) * one_pole_hp(kHp300, zinv));
    default: return 0.0;
    }
}

int classify(const short *in, const short *out, int frames, const double *tones, int tone_count, int window) {
    // Comes before the length check, so an unchanged block shorter than the window still yields
    // kNone.
    if (std::memcmp(in, out, (size_t)frames * sizeof(short)) == 0) return kNone;
    if (frames < window || tone_count <= 0) return kUnrecognised;
    const short *xi = in + frames - window, *xo = out + frames - window;
    std::vector<double> measured((size_t)tone_count); // dB at each tone
    for (int k = 0; k < tone_count; ++k) {
        double a = std::abs(dft_at(xi, window, tones[k])), b = std::abs(dft_at(xo, window, tones[k]));
        // The 1e-9 keeps the logarithm finite on silence; half the input amplitude gives about -6
        // dB.
        measured[(size_t)k] = 20 * std::log10((b + 1e-9) / (a + 1e-9));
    }
    int best = kUnrecognised;
    double best_err = 1e300;
    for (int level = kLight; level <= kRadio; ++level) {
        double err = 0;
        for (int k = 0; k < tone_count; ++k) {
            double d = measured[(size_t)k] - 20 * std::log10(model_gain(level, tones[k]));
            err += d * d;
        }
        if (err < best_err) {
            best_err = err;
            best = level;
        }
    }
    // Within 1.5 dB at every tone on average, or it is none of them.
    return std::sqrt(best_err / tone_count) <= 1.5 ? best : kUnrecognised;
}

} // namespace filter_probe
