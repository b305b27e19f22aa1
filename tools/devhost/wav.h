// 16-bit PCM WAV files, mono or stereo, read and written in blocks.
#ifndef QEM_DEVHOST_WAV_H
#define QEM_DEVHOST_WAV_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace devhost {

struct WavIn {
    FILE *f = nullptr;
    int channels = 0;
    uint32_t rate = 0;
    uint64_t frames = 0; // frames in the data chunk (as far as the file holds them)
    bool failed = false; // a read failed (rather than the data ended)
};

// Opens a WAV file and checks that it holds 16-bit PCM, mono or stereo. On
// failure returns false with a sentence for the user in *error.
bool wav_open(const std::string &path, WavIn *w, std::string *error);
// Reads up to `frames` frames; returns the frames read (fewer at the end
// of the data, or when a read failed: see `failed`).
int wav_read(WavIn *w, short *samples, int frames);
void wav_close(WavIn *w);

struct WavOut {
    FILE *f = nullptr;
    int channels = 0;
    uint32_t rate = 0;
    uint64_t frames = 0;
};
bool wav_create(const std::string &path, int channels, uint32_t rate, WavOut *w, std::string *error);
bool wav_write(WavOut *w, const short *samples, int frames);
// Writes the sizes into the header and closes the file. false on a write error.
bool wav_finish(WavOut *w);

} // namespace devhost

#endif
