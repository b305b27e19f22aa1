// voice_strtod_c, the plug-in's own number conversion, against glibc's strtod
// in the "C" locale on any text: the same end position always, and the same
// value (NaNs by their sign) for every decimal, infinity and NaN. For a
// hexadecimal number only the end is compared, as glibc 2.36 rounds some
// hexadecimal subnormals wrongly. The conversion reads nothing past the
// text's NUL (AddressSanitizer).
#include "voice_number.h"

#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

namespace {

[[noreturn]] void finding(const char *what, const char *text) {
    fprintf(stderr, "==NUMBER FUZZ== %s: \"%s\"\n", what, text);
    fflush(stderr);
    abort();
}

bool same(double a, double b) {
    if (a != a || b != b) return a != a && b != b && signbit(a) == signbit(b);
    uint64_t x, y;
    memcpy(&x, &a, sizeof x);
    memcpy(&y, &b, sizeof y);
    return x == y;
}

// Whether the number at text, blanks and sign skipped, is hexadecimal.
bool hexadecimal(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    return p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // Exactly the text and its NUL, so that a read past the NUL (fast_float
    // reads eight digits at a time) leaves the allocation.
    std::unique_ptr<char[]> owned(new char[size + 1]);
    char *const text = owned.get();
    if (size > 0) memcpy(text, data, size);
    text[size] = '\0';
    static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    char *mine = nullptr, *theirs = nullptr;
    const double a = voice_strtod_c(text, &mine);
    const double b = strtod_l(text, &theirs, c);
    if (mine != theirs) finding("end position", text);
    if (!hexadecimal(text) && !same(a, b)) finding("value", text);
    return 0;
}
