// Number conversion of the voice unit, the same code on every build: the
// text grammar of the C library's strtod read in the "C" locale, and the
// value correctly rounded to nearest. The C libraries themselves differ: one
// build's runtime reads no infinity, NaN or hexadecimal form, and how long
// decimals round is its own. (The C++ library's from_chars would round
// correctly too, but linked statically it brings the exception runtime and a
// heap pool into the plug-in.)
//
// Grammar, as strtod takes it:
//   blanks (space, \t \n \v \f \r), then an optional sign, then one of
//   - a decimal number: digits with an optional '.' (at least one digit),
//     then an exponent e or E with an optional sign, taken only when a digit
//     follows;
//   - a hexadecimal number: 0x or 0X, hex digits with an optional '.' (at
//     least one digit), then a binary exponent p or P with an optional sign,
//     taken only when a digit follows; "0x" without a digit reads as the 0;
//   - inf or infinity, nan or nan(letters, digits, underscores), in any case.
// Anything else is no number: 0, with *end at the start of the text.
//
// Results: the value rounded to nearest, ties to even, whatever rounding
// mode the thread has set; a value beyond the largest double is an infinity,
// one below half the smallest subnormal a zero, both with the sign given. A
// NaN is the default quiet NaN with the sign given; the text in its
// parentheses is skipped, no payload is taken from it. errno is left alone.
//
// Decimals: the blanks and the sign are read here, the digits, point and
// exponent by fast_float (header-only, Debian's libfast-float-dev), whose
// grammar after the sign is the one above; a decimal right at the start of
// the text, with or without a minus, goes to it whole (it reads a minus
// itself). It rounds correctly in any rounding mode: a product of exact doubles where that is exact (it checks
// the mode before it relies on one), else the Eisel-Lemire step on 64-bit
// integers, else, for the few inputs that step cannot settle (halfway cases
// and digit runs beyond 19), an exact comparison with the digits in
// fixed-size big integers on the stack. It allocates nothing and throws
// nothing. Its 8-byte digit reads stay before the text's NUL, so it is given
// the text's end.
//
// Hexadecimal numbers, which fast_float does not read, are converted here:
// the first 16 significant hex digits are an integer of at most 64 bits,
// exact, with a sticky bit for any nonzero digit after them; the value is
// that integer times a power of two, rounded once to the double's precision
// (fewer bits for a subnormal). No decimal scaling is involved, so small
// integer arithmetic is exact.
#include "voice_number.h"

#include <fast_float/fast_float.h>

#include <cstdint>
#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The word (lower case) at p, in any case.
bool word_at(const char *p, const char *word) {
    for (; *word != '\0'; ++p, ++word)
        if (lower(*p) != *word) return false;
    return true;
}

const uint64_t kSignBit = static_cast<uint64_t>(1) << 63;
const uint64_t kInfinityBits = static_cast<uint64_t>(0x7FF) << 52;
const uint64_t kQuietNaNBits = static_cast<uint64_t>(0xFFF) << 51;
const int kMantissaBits = 53;         // with the leading one
const int kMinNormalExponent = -1022; // of the leading bit
const int kMaxExponent = 1023;
const int kSubnormalLsbExponent = -1074;
const int kExponentBias = 1023;

double from_bits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int bit_length(uint64_t v) {
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// The double nearest to q * 2^x (q > 0; ties to even; `sticky`: the exact
// value is a little more than q * 2^x, less than one unit of q's last
// place), as bits without the sign.
uint64_t round_to_double(uint64_t q, long long x, bool sticky) {
    const int length = bit_length(q);
    const long long e = length - 1 + x; // the leading bit's exponent
    if (e > kMaxExponent) return kInfinityBits;
    // Bits of precision at this exponent: fewer below the normal range,
    // none or less where even the smallest subnormal is too large.
    long long precision = kMantissaBits;
    if (e < kMinNormalExponent) precision = e - kSubnormalLsbExponent + 1;
    if (precision < 0) return 0;
    uint64_t m = q;
    const long long shift = length - precision;
    if (shift > 0) {
        m = shift >= 64 ? 0 : q >> shift;
        const bool half = shift - 1 < 64 && ((q >> (shift - 1)) & 1) != 0;
        const uint64_t below = shift - 1 >= 64 ? q : q & ((static_cast<uint64_t>(1) << (shift - 1)) - 1);
        if (below != 0) sticky = true;
        if (half && (sticky || (m & 1) != 0)) ++m;
    } else {
        m = q << -shift; // exact: at most 53 bits
    }
    if (e < kMinNormalExponent) return m; // a subnormal; 2^52 is the smallest normal
    long long biased = e + kExponentBias;
    if (m == static_cast<uint64_t>(1) << kMantissaBits) { // rounded up into the next binade
        m >>= 1;
        ++biased;
    }
    if (biased >= 2 * kExponentBias + 1) return kInfinityBits;
    return (static_cast<uint64_t>(biased) << 52) | (m & ((static_cast<uint64_t>(1) << 52) - 1));
}

// A bounded exponent's digits at *p: a sign and digits, when a digit
// follows; *p moves past them. Returns false (and leaves *p) otherwise.
bool read_exponent(const char **p, long long *exponent) {
    const char *e = *p;
    bool down = false;
    if (*e == '+' || *e == '-') {
        down = *e == '-';
        ++e;
    }
    if (!is_digit(*e)) return false;
    long long v = 0;
    for (; is_digit(*e); ++e)
        if (v < 100000000) v = v * 10 + (*e - '0'); // far beyond any scale that is not 0 or infinity
    *exponent = down ? -v : v;
    *p = e;
    return true;
}

// A decimal significand starts at p: a digit, or a point and a digit.
bool decimal_starts(const char *p) { return is_digit(p[0]) || (p[0] == '.' && is_digit(p[1])); }

bool hex_starts(const char *p) { return hex_value(p[0]) >= 0 || (p[0] == '.' && hex_value(p[1]) >= 0); }

// The hexadecimal number at p, after its 0x (hex_starts(p)); *end after it.
uint64_t read_hex(const char *p, const char **end) {
    uint64_t m = 0;
    int bits = 0;        // in m, from the first digit that is not 0
    long long scale = 0; // binary
    bool dropped = false, point = false;
    for (;; ++p) {
        if (*p == '.' && !point) {
            point = true;
            continue;
        }
        const int v = hex_value(*p);
        if (v < 0) break;
        if (bits == 0 && v == 0) {
            if (point) scale -= 4;
            continue;
        }
        if (bits <= 60) {
            m = (m << 4) | static_cast<uint64_t>(v);
            bits += 4;
            if (point) scale -= 4;
        } else {
            if (!point) scale += 4;
            if (v != 0) dropped = true;
        }
    }
    long long exponent = 0;
    if (*p == 'p' || *p == 'P') {
        const char *e = p + 1;
        if (read_exponent(&e, &exponent)) p = e;
    }
    *end = p;
    if (m == 0) return 0;
    return round_to_double(m, scale + exponent, dropped);
}

// The decimal number at p (decimal_starts(p)) in a text whose NUL is at
// last; *end after it.
uint64_t read_decimal(const char *p, const char *last, const char **end) {
    double value = 0.0;
    const fast_float::from_chars_result r = fast_float::from_chars(p, last, value);
    *end = r.ptr; // never fails here: the text starts with a digit, or a point and a digit
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Whether a decimal significand, not a hexadecimal number, starts at p.
bool plain_decimal_at(const char *p) { return is_digit(p[0]) && !(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')); }

} // namespace

double voice_strtod_in(const char *text, const char *last, const char **end) {
    // What a message mostly holds: a decimal right at the text, with or
    // without a minus sign, which fast_float reads itself. Built by clang,
    // its path for a rounding mode other than to nearest drops the sign of
    // a zero ("-0" would read as +0): a zero takes the sign from the text.
    if (plain_decimal_at(text) || (text[0] == '-' && plain_decimal_at(text + 1))) {
        double value = 0.0;
        const fast_float::from_chars_result r = fast_float::from_chars(text, last, value);
        if (value == 0.0) value = text[0] == '-' ? -0.0 : 0.0;
        if (end != nullptr) *end = r.ptr;
        return value;
    }
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint64_t bits;
    const char *after = nullptr;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_starts(p + 2)) {
        bits = read_hex(p + 2, &after);
    } else if (decimal_starts(p)) {
        bits = read_decimal(p, last, &after);
    } else if (word_at(p, "inf")) {
        bits = kInfinityBits;
        after = p + (word_at(p + 3, "inity") ? 8 : 3);
    } else if (word_at(p, "nan")) {
        bits = kQuietNaNBits;
        after = p + 3;
        if (*after == '(') {
            const char *q = after + 1;
            while (is_digit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_') ++q;
            if (*q == ')') after = q + 1;
        }
    } else {
        if (end != nullptr) *end = text;
        return 0.0;
    }
    if (end != nullptr) *end = after;
    return from_bits(negative ? bits | kSignBit : bits);
}

double voice_strtod_c(const char *text, char **end) {
    const char *after = nullptr;
    const double value = voice_strtod_in(text, text + std::strlen(text), &after);
    if (end != nullptr) *end = const_cast<char *>(after);
    return value;
}
