// Number conversion of the platform layer, the same code on every build: the
// text grammar of the C library's strtod read in the "C" locale, and the
// value correctly rounded to nearest by exact integer arithmetic. The C
// libraries themselves differ: one build's runtime reads no infinity, NaN or
// hexadecimal form, and how long decimals round is its own. (The C++
// library's from_chars would round correctly too, but linked statically it
// brings the exception runtime and a heap pool into the plug-in.)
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
// How a decimal is rounded: its significant digits D and scale E give the
// value D * 10^E exactly. At most kKeptDigits digits are kept; a longer tail
// that is not all zeros becomes one digit 1 after them. That cannot change
// the rounding: every double and every midpoint between two doubles has at
// most 767 significant digits, so none lies strictly between the kept
// digits and the next number at their last place, where both the true value
// and the stand-in lie. The quotient q = floor(D * 10^E * 2^s) for the s
// that gives q 63 or 64 bits, with a sticky bit for a remainder, is then
// rounded to the double's precision (fewer bits for a subnormal). All of it
// runs in fixed arrays on the stack.
#include "platform.h"

#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// The word (lower case) at p, in any case.
bool word_at(const char *p, const char *word) {
    for (; *word != '\0'; ++p, ++word)
        if (lower(*p) != *word) return false;
    return true;
}

const uint64_t kSignBit = (uint64_t)1 << 63;
const uint64_t kInfinityBits = (uint64_t)0x7FF << 52;
const uint64_t kQuietNaNBits = (uint64_t)0xFFF << 51;
const int kMantissaBits = 53;        // with the leading one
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
        const uint64_t below = shift - 1 >= 64 ? q : q & (((uint64_t)1 << (shift - 1)) - 1);
        if (below != 0) sticky = true;
        if (half && (sticky || (m & 1) != 0)) ++m;
    } else {
        m = q << -shift; // exact: at most 53 bits
    }
    if (e < kMinNormalExponent) return m; // a subnormal; 2^52 is the smallest normal
    long long biased = e + kExponentBias;
    if (m == (uint64_t)1 << kMantissaBits) { // rounded up into the next binade
        m >>= 1;
        ++biased;
    }
    if (biased >= 2 * kExponentBias + 1) return kInfinityBits;
    return ((uint64_t)biased << 52) | (m & (((uint64_t)1 << 52) - 1));
}

// Unsigned integers of up to kLimbs * 32 bits, least significant limb
// first. The largest ones made here have some 3,900 bits: a numerator of
// kKeptDigits + 1 digits shifted to the bit length of a denominator of
// 10^1126 (the smallest scale that is not a plain zero) plus 64.
const int kLimbs = 160;
const int kKeptDigits = 800;

struct Big {
    uint32_t limb[kLimbs];
    int size; // limbs in use; the top one is not 0
};

void big_set(Big *a, uint32_t v) {
    a->limb[0] = v;
    a->size = v != 0 ? 1 : 0;
}

// a = a * factor + add.
void big_mul_add(Big *a, uint32_t factor, uint32_t add) {
    uint64_t carry = add;
    for (int i = 0; i < a->size; ++i) {
        const uint64_t t = (uint64_t)a->limb[i] * factor + carry;
        a->limb[i] = (uint32_t)t;
        carry = t >> 32;
    }
    if (carry != 0 && a->size < kLimbs) a->limb[a->size++] = (uint32_t)carry;
}

// a = a * 10^n.
void big_mul_pow10(Big *a, long long n) {
    for (; n >= 9; n -= 9) big_mul_add(a, 1000000000u, 0);
    static const uint32_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (n > 0) big_mul_add(a, kPow10[n], 0);
}

long long big_bit_length(const Big *a) {
    return a->size == 0 ? 0 : (long long)(a->size - 1) * 32 + bit_length(a->limb[a->size - 1]);
}

void big_shift_left(Big *a, long long bits) {
    if (a->size == 0 || bits <= 0) return;
    const int limbs = (int)(bits / 32), rest = (int)(bits % 32);
    int size = a->size + limbs + 1;
    if (size > kLimbs) size = kLimbs; // not reached within the bounds above
    for (int i = size - 1; i >= 0; --i) {
        const int from = i - limbs;
        uint32_t hi = from >= 0 && from < a->size ? a->limb[from] : 0;
        uint32_t lo = from - 1 >= 0 && from - 1 < a->size ? a->limb[from - 1] : 0;
        a->limb[i] = rest == 0 ? hi : (hi << rest) | (lo >> (32 - rest));
    }
    a->size = size;
    while (a->size > 0 && a->limb[a->size - 1] == 0) --a->size;
}

void big_shift_right_1(Big *a) {
    for (int i = 0; i < a->size; ++i) {
        const uint32_t next = i + 1 < a->size ? a->limb[i + 1] : 0;
        a->limb[i] = (a->limb[i] >> 1) | (next << 31);
    }
    while (a->size > 0 && a->limb[a->size - 1] == 0) --a->size;
}

int big_compare(const Big *a, const Big *b) {
    if (a->size != b->size) return a->size < b->size ? -1 : 1;
    for (int i = a->size - 1; i >= 0; --i)
        if (a->limb[i] != b->limb[i]) return a->limb[i] < b->limb[i] ? -1 : 1;
    return 0;
}

// a = a - b, where a >= b.
void big_subtract(Big *a, const Big *b) {
    uint64_t borrow = 0;
    for (int i = 0; i < a->size; ++i) {
        const uint64_t sub = (uint64_t)(i < b->size ? b->limb[i] : 0) + borrow;
        const uint64_t cur = a->limb[i];
        a->limb[i] = (uint32_t)(cur - sub);
        borrow = cur < sub ? 1 : 0;
    }
    while (a->size > 0 && a->limb[a->size - 1] == 0) --a->size;
}

// The double nearest to D * 10^scale, D given by its `count` decimal digits
// (the first one not 0), as bits without the sign.
uint64_t decimal_to_double(const char *digits, int count, long long scale) {
    // 10^(count - 1 + scale) <= value < 10^(count + scale).
    if (count - 1 + scale >= 309) return kInfinityBits; // above 1.8e308
    if (count + scale <= -324) return 0;                // below 2.47e-324, half the smallest subnormal
    Big numerator, denominator;
    big_set(&numerator, 0);
    for (int i = 0; i < count; ++i) big_mul_add(&numerator, 10, (uint32_t)(digits[i] - '0'));
    big_set(&denominator, 1);
    if (scale >= 0)
        big_mul_pow10(&numerator, scale);
    else
        big_mul_pow10(&denominator, -scale);
    // q = floor(numerator * 2^s / denominator) with 63 or 64 bits.
    const long long s = 63 - (big_bit_length(&numerator) - big_bit_length(&denominator));
    if (s > 0) big_shift_left(&numerator, s);
    if (s < 0) big_shift_left(&denominator, -s);
    Big step = denominator;
    big_shift_left(&step, 63);
    uint64_t q = 0;
    for (int bit = 63; bit >= 0; --bit) {
        if (big_compare(&numerator, &step) >= 0) {
            big_subtract(&numerator, &step);
            q |= (uint64_t)1 << bit;
        }
        big_shift_right_1(&step);
    }
    return round_to_double(q, -s, numerator.size != 0);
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

// The decimal number at p (decimal_starts(p)); *end after it.
uint64_t read_decimal(const char *p, const char **end) {
    char digits[kKeptDigits + 1];
    int count = 0;
    long long scale = 0;
    bool dropped = false, point = false;
    for (;; ++p) {
        if (*p == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(*p)) break;
        if (count == 0 && *p == '0') {
            if (point) --scale; // a leading zero after the point
            continue;
        }
        if (count < kKeptDigits) {
            digits[count++] = *p;
            if (point) --scale;
        } else {
            if (!point) ++scale; // a place of the integer part
            if (*p != '0') dropped = true;
        }
    }
    if (dropped) {
        digits[count++] = '1';
        --scale;
    }
    long long exponent = 0;
    if (*p == 'e' || *p == 'E') {
        const char *e = p + 1;
        if (read_exponent(&e, &exponent)) p = e;
    }
    *end = p;
    if (count == 0) return 0;
    return decimal_to_double(digits, count, scale + exponent);
}

// The hexadecimal number at p, after its 0x (hex_starts(p)); *end after it.
uint64_t read_hex(const char *p, const char **end) {
    uint64_t m = 0;
    int bits = 0; // in m, from the first digit that is not 0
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
            m = (m << 4) | (uint64_t)v;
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

} // namespace

double plat_strtod_c(const char *text, char **end) {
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
        bits = read_decimal(p, &after);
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
        if (end != nullptr) *end = const_cast<char *>(text);
        return 0.0;
    }
    if (end != nullptr) *end = const_cast<char *>(after);
    return from_bits(negative ? bits | kSignBit : bits);
}
