/*
 * Reads and writes WAV files of 16-bit PCM samples in blocks of frames. wav_open walks the chunks
 * and leaves the stream at the first sample; wav_read goes on from there while w->frames counts
 * down what is left. For output, wav_create reserves room for the header, wav_write appends and
 * counts frames, and wav_finish goes back to fill the header in, since the sizes are known only
 * then. Numbers are put together byte by byte, so the machine's byte order does not matter.
 */
#include "wav.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace devhost {

namespace {

uint32_t le32(const unsigned char *p) {
    // The casts come before the shifts, as a byte of 0x80 or more shifted by 24 would overflow an
    // int. Bytes 80 BB 00 00 give 48000.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
void put16(unsigned char *p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

// Skips n bytes forward (chunks can be larger than a long on Windows).
bool skip(FILE *f, uint64_t n) {
    while (n > 0) {
        // Steps of at most 2^30 bytes fit a 32-bit long.
        long step = n > (1u << 30) ? (1L << 30) : (long)n;
        if (std::fseek(f, step, SEEK_CUR) != 0) return false;
        n -= (uint64_t)step;
    }
    return true;
}

// A path as a shell word: in double quotes when it holds anything but
// letters, digits and . _ - / \ : (the quotes work in a POSIX shell and
// in the Windows command line alike).
std::string quoted(const std::string &path) {
    bool plain = !path.empty();
    for (char ch : path) {
        // isalnum is undefined for negative values, which a plain char can have outside ASCII.
        const unsigned char c = static_cast<unsigned char>(ch);
        plain = plain && (std::isalnum(c) || std::strchr("._-/\\:", c) != nullptr);
    }
    return plain ? path : "\"" + path + "\"";
}

// The path with `suffix` before its extension: in.wav -> in-stereo.wav.
std::string beside(const std::string &path, const char *suffix) {
    size_t dot = path.rfind('.'), sep = path.find_last_of("/\\");
    // A dot before the last separator belongs to a directory: a.b/in becomes a.b/in-stereo.
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) dot = path.size();
    return path.substr(0, dot) + suffix + path.substr(dot);
}

// The advice for a file in another sample format: a command that converts
// it, keeping its one or two channels.
std::string convert(const std::string &path) {
    return "the preview takes 16-bit PCM, mono or stereo (convert it first, e.g. with sox " + quoted(path) +
           " -b 16 -e signed-integer " + quoted(beside(path, "-16bit")) + ")";
}

} // namespace

bool wav_open(const std::string &path, WavIn *w, std::string *error) {
    *w = WavIn();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Failures from here on go through this, so the stream is closed; w gets it only on success,
    // and the caller then ends with wav_close.
    auto fail = [&](const std::string &why) {
        std::fclose(f);
        *error = path + " " + why;
        return false;
    };
    unsigned char head[12];
    if (std::fread(head, 1, 12, f) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return fail("is not a WAV file (it does not begin with a RIFF/WAVE header)");
    bool have_fmt = false;
    int channels = 0, bits = 0;
    uint32_t rate = 0;
    for (;;) {
        unsigned char ch[8];
        if (std::fread(ch, 1, 8, f) != 8) return fail(have_fmt ? "has no data chunk" : "has no format chunk");
        uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            // At least 16 bytes, as the fields read below reach byte 15; at most 1024, the size of
            // the buffer.
            if (size < 16 || size > 1024) return fail("has a broken format chunk");
            unsigned char fm[1024];
            if (std::fread(fm, 1, size, f) != size) return fail("ends inside its format chunk");
            // Chunks start at even offsets; the pad byte after an odd one is not counted in its
            // size.
            if (size & 1) skip(f, 1);
            unsigned tag = le16(fm);
            channels = le16(fm + 2);
            rate = le32(fm + 4);
            unsigned align = le16(fm + 12);
            bits = le16(fm + 14);
            // A shorter chunk keeps the tag 0xFFFE and is refused below.
            if (tag == 0xFFFE && size >= 40) tag = le16(fm + 24); // the sub-format's first two bytes
            if (tag == 3) return fail("holds 32-bit floating-point samples; " + convert(path));
            if (tag != 1)
                return fail("holds compressed audio (format tag " + std::to_string(tag) + "); " + convert(path));
            if (bits != 16) return fail("holds " + std::to_string(bits) + "-bit samples; " + convert(path));
            if (channels != 1 && channels != 2)
                return fail("has " + std::to_string(channels) +
                            " channels; the preview takes mono or stereo "
                            "(mix it down first, e.g. with sox " +
                            quoted(path) + " -b 16 -e signed-integer -c 2 " + quoted(beside(path, "-stereo")) +
                            ", or -c 1 for mono)");
            // wav_read counts on frames of exactly 2 bytes per channel: 2 for mono, 4 for stereo.
            if (align != (unsigned)channels * 2 || rate == 0)
                return fail("has a broken format chunk (block align " + std::to_string(align) + ", rate " +
                            std::to_string(rate) + ")");
            have_fmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!have_fmt) return fail("has its data before its format chunk");
            w->f = f;
            w->channels = channels;
            w->rate = rate;
            // The division drops an incomplete last frame: 10 bytes of stereo make 2 frames.
            w->frames = size / (uint32_t)(channels * 2);
            return true;
        } else {
            if (!skip(f, (uint64_t)size + (size & 1))) return fail("is truncated");
        }
    }
}

// Returns the frames read, 0 at the end; `samples` needs room for frames * channels values.
int wav_read(WavIn *w, short *samples, int frames) {
    if (!w->f || w->frames == 0 || frames <= 0) return 0;
    // Stops at the end of the data chunk, so that chunks behind it are not read as sound. With
    // 1000 frames left, two calls for 960 return 960 and 40.
    if ((uint64_t)frames > w->frames) frames = (int)w->frames;
    std::vector<unsigned char> raw((size_t)frames * (size_t)w->channels * 2);
    size_t got = std::fread(raw.data(), 1, raw.size(), w->f) / ((size_t)w->channels * 2);
    for (size_t i = 0; i < got * (size_t)w->channels; ++i) samples[i] = (short)le16(&raw[2 * i]);
    // A file shorter than its header says simply ends early; only a read error sets `failed`.
    // Either way no frames remain, so the next call returns 0.
    if (got < (size_t)frames && std::ferror(w->f)) w->failed = true;
    w->frames = got < (size_t)frames ? 0 : w->frames - got;
    return (int)got;
}

void wav_close(WavIn *w) {
    if (w->f) std::fclose(w->f);
    w->f = nullptr;
}

bool wav_create(const std::string &path, int channels, uint32_t rate, WavOut *w, std::string *error) {
    *w = WavOut();
    // This empties an existing file at once; a caller that wants to keep it must pass another
    // path.
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Zeros hold the header's place, so that the samples start at byte 44.
    unsigned char h[44] = {0};
    if (std::fwrite(h, 1, 44, f) != 44) {
        std::fclose(f);
        *error = "cannot write " + path;
        return false;
    }
    w->f = f;
    w->channels = channels;
    w->rate = rate;
    return true;
}

bool wav_write(WavOut *w, const short *samples, int frames) {
    std::vector<unsigned char> raw((size_t)frames * (size_t)w->channels * 2);
    for (size_t i = 0; i < (size_t)frames * (size_t)w->channels; ++i) put16(&raw[2 * i], (uint16_t)samples[i]);
    if (std::fwrite(raw.data(), 1, raw.size(), w->f) != raw.size()) return false;
    // Counted only after a full write, so the header never includes a failed block.
    w->frames += (uint64_t)frames;
    return true;
}

bool wav_finish(WavOut *w) {
    if (!w->f) return false;
    uint64_t bytes64 = w->frames * (uint64_t)w->channels * 2;
    // The largest size for which 36 + bytes below still fits 32 bits.
    uint32_t bytes = bytes64 > 0xFFFFFFDBull ? 0xFFFFFFDBu : (uint32_t)bytes64;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    // The 36 header bytes after this field, plus the samples: 960 stereo frames are 3840 bytes and
    // give 3876.
    put32(h + 4, 36 + bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, (uint16_t)w->channels);
    put32(h + 24, w->rate);
    put32(h + 28, w->rate * (uint32_t)w->channels * 2);
    put16(h + 32, (uint16_t)(w->channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, bytes);
    bool ok = std::fseek(w->f, 0, SEEK_SET) == 0 && std::fwrite(h, 1, 44, w->f) == 44;
    // fclose stands first so that it runs even after a failed header write; it also flushes, so a
    // late write error shows here.
    ok = std::fclose(w->f) == 0 && ok;
    w->f = nullptr;
    return ok;
}

} // namespace devhost
