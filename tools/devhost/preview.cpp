// The voice preview and the frequency response: sound through the plug-in's
// real playback hook, at a level set through its real message path (a game
// message over its WebSocket).
#include "preview.h"

#include "audio_filter.h"
#include "game_link.h"
#include "host.h"
#include "state.h"
#include "view.h"
#include "voices.h"
#include "wav.h"

#include "platform/platform_tools.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace devhost {

namespace {

const double kPi = 3.14159265358979323846;

struct LevelInfo {
    const char *name;
    int level;
    const char *what;
};

const LevelInfo kLevels[] = {
    {"radio", LEVEL_RADIO, "band 300 to 3000 Hz, gain 1.3, clamped at +-20000"},
    {"muffled", LEVEL_MUFFLED, "low-pass at 1500 Hz"},
    {"vehicle", LEVEL_VEHICLE, "low-pass at 800 Hz"},
    {"light", LEVEL_LIGHT, "low-pass at 3000 Hz"},
};

// No game message chooses the light level, so the plug-in never plays it:
// qem-devhost runs it through its own build of the plug-in's filter bank
// (the same sources, src/audio_filter.cpp and audio_filter_fast.cpp), on a
// slot of its own.
struct LightBank {
    anyID client;
    explicit LightBank(anyID c) : client(c) {
        audio_filter_init();
        audio_filter_set_muffle(client, MUFFLE_LIGHT);
    }
    void process(short *samples, int frames, int channels) { audio_filter_process(client, samples, frames, channels); }
    ~LightBank() { audio_filter_reset_all(); }
};

// The game message that puts `clients` at `level`: an audioFilter for the
// radio and muffled sound, a positionUpdate for the in-vehicle sound (we and
// the listed players in vehicles, the players muffled).
std::vector<std::string> messages_for(int level, const std::vector<int> &clients) {
    std::vector<std::string> out;
    if (level == LEVEL_VEHICLE) {
        std::string players;
        for (size_t i = 0; i < clients.size(); ++i)
            players += fmt("%s{\"tsClientId\":%d,\"x\":101.0,\"y\":200.0,\"z\":30.0,\"distance\":1.0,"
                           "\"muffled\":true,\"isInVehicle\":true}",
                           i ? "," : "", clients[i]);
        out.push_back("{\"type\":\"positionUpdate\",\"player\":{\"position\":{\"x\":100.0,\"y\":200.0,\"z\":30.0},"
                      "\"direction\":{\"x\":0.0,\"y\":1.0,\"z\":0.0},\"isInVehicle\":true},\"voiceRange\":15.0,"
                      "\"nearbyPlayers\":[" +
                      players + "]}");
    } else {
        for (int c : clients)
            out.push_back(fmt("{\"type\":\"audioFilter\",\"clientId\":%d,\"filter\":\"%s\"}", c,
                              level == LEVEL_RADIO     ? "radio"
                              : level == LEVEL_MUFFLED ? "muffled"
                                                       : "none"));
    }
    return out;
}

// The plug-in loaded, connected to server connection 1 and a game link open.
struct Session {
    Plugin p;
    GameLink *game = nullptr;
    int code = 0;
    bool open(const std::string &path) {
        if (!plugin_open(&p, path, &code) || !plugin_start(&p, &code)) return false;
        server_connect(&p, 1);
        std::string error;
        game = game_link_open(false, &error);
        if (!game) {
            error_line(error);
            code = 1;
            return false;
        }
        return true;
    }
    bool send(const std::vector<std::string> &messages) {
        for (const std::string &m : messages)
            if (!game_link_send(game, m)) {
                error_line("the plug-in closed the game connection");
                code = 1;
                return false;
            }
        return true;
    }
    ~Session() {
        game_link_close(game);
        plugin_stop(&p);
    }
};

// Hears the test voice of `client` once and checks the level it comes back
// with: a build whose message handling does not set it must not pass for one
// that filters.
bool level_is(Session &s, anyID client, int want) {
    voice_block(&s.p, client, false);
    int heard;
    {
        Guard g;
        heard = state().voices[client].level;
    }
    if (heard == want) return true;
    error_line(fmt("the plug-in did not set the %s level: a test voice through its playback hook came back as "
                   "'%s'",
                   level_name(want), level_name(heard)));
    s.code = 1;
    return false;
}

const LevelInfo *find_level(const std::string &name) {
    for (const LevelInfo &l : kLevels)
        if (name == l.name) return &l;
    return nullptr;
}

// The gain of a mono filter at f, as the ratio of output to input RMS: a
// sine of 8000 (below the radio clamp at 1.3x) runs 0.1 s to settle, and the
// whole periods within the next 0.2 s are measured. `filter` filters one
// block of kBlockFrames values in place.
template <class Filter> double tone_gain(double f, Filter filter) {
    const int settle = 5 * kBlockFrames;
    const int count = (int)std::lround(std::floor(0.2 * f) / f * 48000.0);
    const int total = settle + count;
    std::vector<short> in(kBlockFrames), out(kBlockFrames);
    double sum_in = 0, sum_out = 0;
    for (int start = 0; start < total; start += kBlockFrames) {
        for (int i = 0; i < kBlockFrames; ++i)
            in[(size_t)i] = (short)std::lround(8000 * std::sin(2 * kPi * f * (start + i) / 48000.0));
        out = in;
        filter(out.data());
        for (int i = 0; i < kBlockFrames; ++i) {
            int n = start + i;
            if (n < settle || n >= total) continue;
            sum_in += (double)in[(size_t)i] * in[(size_t)i];
            sum_out += (double)out[(size_t)i] * out[(size_t)i];
        }
    }
    return std::sqrt(sum_out / sum_in);
}

// Opens the input and a new file beside the output, which takes the
// output's place once complete: a failed preview leaves an earlier file of
// that name as it was. 0, or 2 with the reason shown and nothing open.
int open_files(const std::string &in, const std::string &out, WavIn *w, WavOut *o, char *temp, int temp_size) {
    // The output never overwrites the input (a second name, a link or
    // another path of it): writing it would destroy the sound being read.
    if (plat_same_file(in.c_str(), out.c_str())) {
        error_line("will not write " + out + ": it is the input file " + in + " (choose another output file)");
        return 2;
    }
    std::string error;
    if (!wav_open(in, w, &error)) {
        error_line(error);
        return 2;
    }
    if (plat_create_beside(out.c_str(), temp, temp_size) != 0) {
        wav_close(w);
        error_line("cannot write " + out + ": cannot create a file in its directory");
        return 2;
    }
    if (!wav_create(temp, w->channels, w->rate, o, &error)) {
        wav_close(w);
        std::remove(temp);
        error_line(error);
        return 2;
    }
    return 0;
}

// Runs the whole input through `filter` (one block of at most kBlockFrames
// frames, in place) into the output. 0, or 1 when the output could not be
// written.
template <class Filter> int filter_through(WavIn &w, WavOut &o, const std::string &out, Filter filter) {
    std::vector<short> block((size_t)kBlockFrames * (size_t)w.channels);
    for (;;) {
        int n = wav_read(&w, block.data(), kBlockFrames);
        if (n <= 0) return 0;
        filter(block.data(), n);
        if (!wav_write(&o, block.data(), n)) {
            error_line("cannot write " + out + " (is its disk full?)");
            return 1;
        }
    }
}

// The sound through the chosen level: the light level through qem-devhost's
// own filter bank, every other through the loaded plug-in's playback hook at
// the level its game message set (checked first on a client of its own). 0,
// or the exit code.
int filter_sound(const std::string &plugin, const LevelInfo &chosen, WavIn &w, WavOut &o, const std::string &out) {
    const anyID kClient = 100, kCheck = 101;
    if (chosen.level == LEVEL_LIGHT) {
        LightBank bank(kClient);
        return filter_through(w, o, out, [&](short *block, int n) { bank.process(block, n, w.channels); });
    }
    Session s;
    if (!s.open(plugin) || !s.send(messages_for(chosen.level, {kClient, kCheck})) || !level_is(s, kCheck, chosen.level))
        return s.code ? s.code : 1;
    return filter_through(
        w, o, out, [&](short *block, int n) { s.p.m.onEditPlaybackVoiceDataEvent(1, kClient, block, n, w.channels); });
}

// Closes both files; when `code` is 0 and the input was read to its end and
// the output written whole, puts the output in place. The final exit code;
// on failure the new file is removed.
int finish_files(WavIn &w, WavOut &o, const char *temp, const std::string &in, const std::string &out, int code) {
    const bool read_failed = w.failed;
    wav_close(&w);
    const bool written = wav_finish(&o);
    if (code == 0 && read_failed) {
        error_line("cannot read " + in + " to its end");
        code = 1;
    } else if (code == 0 && !written) {
        error_line("cannot write " + out + " (is its disk full?)");
        code = 1;
    } else if (code == 0 && plat_replace_file(temp, out.c_str()) != 0) {
        error_line("cannot put the preview in place of " + out);
        code = 1;
    }
    if (code != 0) std::remove(temp);
    return code;
}

// What was written, and how it differs from what the game plays.
void print_written(const LevelInfo &chosen, const WavIn &w, const WavOut &o, const std::string &out) {
    std::printf("preview: wrote %s: %.2f s, %s, %u Hz, through the plug-in's %s filter (%s)\n", out.c_str(),
                (double)o.frames / o.rate, w.channels == 1 ? "mono" : "stereo", o.rate, chosen.name, chosen.what);
    if (chosen.level == LEVEL_LIGHT)
        std::printf("note: no game message chooses 'light', so the plug-in never plays it; the preview ran the "
                    "plug-in's filter code built into qem-devhost, not the loaded library's playback hook\n");
    if (o.rate != 48000)
        std::printf("note: the voice client hands the plug-in 48000 Hz voice; at %u Hz the cut-offs sound %.0f%% "
                    "%s than in the game\n",
                    o.rate, std::fabs(1.0 - o.rate / 48000.0) * 100, o.rate < 48000 ? "lower" : "higher");
    std::printf("note: in the game the voice client also sets the player's volume (distance, and -15 dB when "
                "muffled); the preview holds the filter alone\n");
}

} // namespace

int preview(const std::string &plugin, const std::string &filter, const std::string &in, const std::string &out) {
    const LevelInfo *chosen = find_level(filter);
    if (!chosen) {
        error_line("unknown filter '" + filter + "' (radio, muffled, vehicle or light)");
        return 2;
    }
    WavIn w;
    WavOut o;
    char temp[4096];
    if (int code = open_files(in, out, &w, &o, temp, (int)sizeof temp)) return code;
    const int code = finish_files(w, o, temp, in, out, filter_sound(plugin, *chosen, w, o, out));
    if (code == 0) print_written(*chosen, w, o, out);
    return code;
}

int response(const std::string &plugin, bool csv) {
    // One client per level, so that every filter runs on its own slot.
    struct Column {
        const char *name;
        int level;
        anyID client;
    } cols[] = {{"none", LEVEL_NONE, 204},
                {"muffled", LEVEL_MUFFLED, 202},
                {"vehicle", LEVEL_VEHICLE, 203},
                {"radio", LEVEL_RADIO, 201}};
    const int ncols = 4;
    std::vector<double> freqs;
    for (int i = 0; i <= 120; ++i) freqs.push_back(20.0 * std::pow(10.0, i / 40.0));
    std::vector<std::vector<double>> gains(freqs.size(), std::vector<double>(ncols, 0));
    std::vector<double> light(freqs.size(), 0);
    {
        Session s;
        if (!s.open(plugin)) return s.code ? s.code : 1;
        for (const Column &c : cols)
            if (c.level != LEVEL_NONE && !s.send(messages_for(c.level, {c.client}))) return s.code;
        for (const Column &c : cols)
            if (!level_is(s, c.client, c.level)) return s.code;
        for (size_t fi = 0; fi < freqs.size(); ++fi)
            for (int k = 0; k < ncols; ++k)
                gains[fi][(size_t)k] = tone_gain(freqs[fi], [&](short *block) {
                    s.p.m.onEditPlaybackVoiceDataEvent(1, cols[k].client, block, kBlockFrames, 1);
                });
    }
    // The light level, which no message chooses, through qem-devhost's build
    // of the same filter bank, measured the same way.
    {
        LightBank bank(205);
        for (size_t fi = 0; fi < freqs.size(); ++fi)
            light[fi] = tone_gain(freqs[fi], [&](short *block) { bank.process(block, kBlockFrames, 1); });
    }
    auto db = [](double g) { return 20 * std::log10(g > 1e-6 ? g : 1e-6); };
    if (csv) {
        std::printf("# measured through the plug-in's playback hook (sine of 8000 at 48000 Hz), but "
                    "light_db: no message chooses light, so it is measured through qem-devhost's build of the "
                    "plug-in's filter bank\n");
        std::printf("frequency_hz,none_db,muffled_db,vehicle_db,radio_db,light_db\n");
        for (size_t fi = 0; fi < freqs.size(); ++fi)
            std::printf("%.2f,%.3f,%.3f,%.3f,%.3f,%.3f\n", freqs[fi], db(gains[fi][0]), db(gains[fi][1]),
                        db(gains[fi][2]), db(gains[fi][3]), db(light[fi]));
        return 0;
    }
    std::printf("Gain in dB through the plug-in's playback hook, 48000 Hz (light: through qem-devhost's build of "
                "the filter bank, no message chooses it)\n");
    std::printf("%10s %8s %8s %8s %8s %8s\n", "Hz", "none", "muffled", "vehicle", "radio", "light");
    for (size_t fi = 0; fi < freqs.size(); fi += 4)
        std::printf("%10.0f %8.1f %8.1f %8.1f %8.1f %8.1f\n", freqs[fi], db(gains[fi][0]), db(gains[fi][1]),
                    db(gains[fi][2]), db(gains[fi][3]), db(light[fi]));
    // The -3 dB points below the curve's peak, by interpolation in log f.
    auto report = [&](const char *name, const std::vector<double> &g) {
        double peak = -1e9;
        for (double v : g) peak = std::fmax(peak, db(v));
        std::string points;
        for (size_t fi = 1; fi < freqs.size(); ++fi) {
            double a = db(g[fi - 1]) - peak + 3, b = db(g[fi]) - peak + 3;
            if ((a < 0) != (b < 0)) {
                double x =
                    std::log10(freqs[fi - 1]) + (std::log10(freqs[fi]) - std::log10(freqs[fi - 1])) * a / (a - b);
                points += fmt("%s%.0f Hz", points.empty() ? "" : " and ", std::pow(10.0, x));
            }
        }
        std::printf("%s: peak %+.1f dB, -3 dB at %s\n", name, peak, points.empty() ? "-" : points.c_str());
    };
    for (int k = 1; k < ncols; ++k) {
        std::vector<double> g(freqs.size());
        for (size_t fi = 0; fi < freqs.size(); ++fi) g[fi] = gains[fi][(size_t)k];
        report(cols[k].name, g);
    }
    report("light", light);
    return 0;
}

} // namespace devhost
