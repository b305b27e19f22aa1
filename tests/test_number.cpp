// The number conversion of the voice unit, the same on both builds (the
// DLL's under Wine): a table of texts with the value's bits and the end
// position, covering blanks and signs, decimals near the rounding limits,
// very long digit runs, overflow and underflow, hexadecimal forms, the words
// inf, infinity and nan, and texts that hold no number, in every rounding
// mode. Each row also goes through the message scanner, which must give the
// value narrowed to float. On Linux the rows, a seeded sweep of decimal
// forms, 800-digit mantissas, the ends of the range and the midpoints
// between doubles are checked against the C library's strtod in the "C"
// locale as well, bit for bit and end for end (the grammar is strtod's, and
// glibc rounds decimals correctly), and a sweep of hexadecimal forms against
// exact arithmetic.
#include "voice.h"
#include "voice_number.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#ifndef _WIN32
#include <locale.h>
#include <stdlib.h>
#endif

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The same value: equal bits; any NaN of the same sign for a NaN.
bool same(double a, double b) {
    if (a != a || b != b) return a != a && b != b && std::signbit(a) == std::signbit(b);
    return bits(a) == bits(b);
}

bool same(float a, float b) {
    if (a != a || b != b) return a != a && b != b && std::signbit(a) == std::signbit(b);
    return bits(a) == bits(b);
}

std::string hex(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a (%016llx)", d, (unsigned long long)bits(d));
    return buf;
}

struct Row {
    std::string text;
    double value;
    int end;                    // bytes taken; 0 for no number
    bool glibc_differs = false; // glibc 2.36 rounds it wrongly
};

std::string repeat(char c, int n) { return std::string((size_t)n, c); }

// Half the smallest subnormal, 2^-1075, written out in full: a tie that
// goes to the even zero; one more digit far down breaks it upwards.
const std::string kHalfSubnormal =
    "2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618"
    "989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931"
    "802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338"
    "409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450"
    "736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840"
    "300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388"
    "587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722"
    "826145437693412532098591327667236328125";

std::vector<Row> rows() {
    const std::string zeros400 = repeat('0', 400);
    std::string repeat10;
    for (int i = 0; i < 80; ++i) repeat10 += "1234567890";
    std::vector<Row> r = {
        // Blanks and signs: the six blanks of the "C" locale, then one sign.
        {"0", 0.0, 1},
        {"-0", -0.0, 2},
        {"+7.25", 7.25, 5},
        {" \t\n\v\f\r-2.5x", -2.5, 10},
        {"1.5 ", 1.5, 3},
        {"1,5", 1.0, 1},
        // Decimal forms.
        {".5", 0.5, 2},
        {"5.", 5.0, 2},
        {"-.5e1", -5.0, 5},
        {"007.50", 7.5, 6},
        {"1e", 1.0, 1},
        {"1e+", 1.0, 1},
        {"1e-x", 1.0, 1},
        {"1E3", 1000.0, 3},
        {"2e+3", 2000.0, 4},
        {"1.5e-3", 0x1.89374bc6a7efap-10, 6},
        {"0.1", 0x1.999999999999ap-4, 3},
        {"0.3", 0x1.3333333333333p-2, 3},
        {"1e22", 1e22, 4},
        {"1e23", 0x1.52d02c7e14af6p+76, 4},
        {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96, 30},
        // Ties at 2^53 go to the even neighbour; a digit far behind breaks
        // the tie.
        {"9007199254740993", 0x1p53, 16},
        {"9007199254740995", 0x1.0000000000002p53, 16},
        {"9007199254740993.0000000000000000000000001", 0x1.0000000000001p53, 42},
        {"0.1000000000000000055511151231257827021181583404541015625", 0x1.999999999999ap-4, 57},
        // Limits: the largest double, the smallest normal and subnormal,
        // half the smallest subnormal (a tie to 0) and just above it.
        {"1.7976931348623157e308", 0x1.fffffffffffffp+1023, 22},
        {"1.7976931348623158e308", 0x1.fffffffffffffp+1023, 22},
        {"1.7976931348623159e308", kInf, 22},
        {"2.2250738585072014e-308", 0x1p-1022, 23},
        {"4.9e-324", 0x1p-1074, 8},
        {"4.9406564584124654e-324", 0x1p-1074, 23},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022, 23},
        {"2.2250738585072012e-308", 0x1p-1022, 23},
        {"2.4703282292062328e-324", 0x1p-1074, 23},
        {"2.4703282292062327e-324", 0.0, 23},
        // Either side of the midpoint between the largest double and 2^1024.
        {"1.7976931348623158079e308", 0x1.fffffffffffffp+1023, 25},
        {"1.797693134862315808e308", kInf, 24},
        {kHalfSubnormal + "e-324", 0.0, (int)kHalfSubnormal.size() + 5},
        {kHalfSubnormal + "1e-324", 0x1p-1074, (int)kHalfSubnormal.size() + 6},
        // Out of range: infinities and zeros of the number's sign.
        {"1e400", kInf, 5},
        {"-1e400", -kInf, 6},
        {"1e-400", 0.0, 6},
        {"-1e-400", -0.0, 7},
        {"1" + zeros400, kInf, 401},
        {"-0." + zeros400 + "1", -0.0, 404},
        {"1" + zeros400 + "e-400", 1.0, 406},
        // 800 significant digits, more than any double or midpoint needs.
        {"0." + repeat10, 0x1.f9add3746f65fp-4, 802},
        {repeat('9', 800) + "e-800", 1.0, 805},
        {"0." + zeros400 + "1e400", 0.1, 407},
        {"0e999999999", 0.0, 11},
        {"1e99999999999999999999", kInf, 22},
        {"1e-99999999999999999999", 0.0, 23},
        // Hexadecimal: 0x or 0X, a binary exponent, ties to even.
        {"0x10", 16.0, 4},
        {"0x1p3", 8.0, 5},
        {"0X1.8P1", 3.0, 7},
        {"-0x.8p1", -1.0, 7},
        {"0xA.8", 10.5, 5},
        {"0x1p", 1.0, 3},
        {"0x1p-", 1.0, 3},
        {"0x1.00000000000008p0", 1.0, 20},
        {"0x1.00000000000018p0", 0x1.0000000000002p0, 20},
        {"0x1.fffffffffffff8p0", 2.0, 20},
        {"0x1p1024", kInf, 8},
        {"0x1p-1074", 0x1p-1074, 9},
        {"0x1p-1075", 0.0, 9},
        {"0x1.0000000000001p-1075", 0x1p-1074, 23},
        // A subnormal 3/4 of a unit above a double: up (glibc 2.36: down).
        {"0x02A49e.302Cdb1Fbp-1040", 0x0.a9278c0b36c7fp-1022, 24, true},
        // "0x" without a hex digit is the 0 before it.
        {"0x", 0.0, 1},
        {"0xg", 0.0, 1},
        {"0x.p1", 0.0, 1},
        {"0x-1", 0.0, 1},
        {"-0x", -0.0, 2},
        {"0xinf", 0.0, 1},
        // Words, in any case.
        {"inf", kInf, 3},
        {"INF", kInf, 3},
        {"-Inf", -kInf, 4},
        {"infinity", kInf, 8},
        {"+InFiNiTy", kInf, 9},
        {"infinit", kInf, 3},
        {"infx", kInf, 3},
        {"nan", kNaN, 3},
        {"NAN", kNaN, 3},
        {"-nan", -kNaN, 4},
        {"nan()", kNaN, 5},
        {"NaN(abc_19)", kNaN, 11},
        {"nan(123)", kNaN, 8},
        {"nan(", kNaN, 3},
        {"nan(a-b)", kNaN, 3},
        {"nanx", kNaN, 3},
        // No number: 0, and the end at the start of the text, blanks and
        // sign included.
        {"", 0.0, 0},
        {"   ", 0.0, 0},
        {"-", 0.0, 0},
        {"+", 0.0, 0},
        {".", 0.0, 0},
        {"-.", 0.0, 0},
        {".e5", 0.0, 0},
        {"e5", 0.0, 0},
        {"+-1", 0.0, 0},
        {"--1", 0.0, 0},
        {" +x", 0.0, 0},
        {"in", 0.0, 0},
        {"na", 0.0, 0},
        {"x1", 0.0, 0},
    };
    return r;
}

TEST(Number, ConversionTable) {
    for (const Row &row : rows()) {
        char *end = nullptr;
        const double got = voice_strtod_c(row.text.c_str(), &end);
        const int taken = (int)(end - row.text.c_str());
        const std::string name = row.text.size() > 40 ? row.text.substr(0, 40) + "..." : row.text;
        if (!same(got, row.value)) ADD_FAILURE() << (name + ": got " + hex(got) + ", want " + hex(row.value));
        if (taken != row.end)
            ADD_FAILURE() << (name + ": end at " + std::to_string(taken) + ", want " + std::to_string(row.end));
        // A null end is allowed.
        if (!same(voice_strtod_c(row.text.c_str(), nullptr), row.value)) ADD_FAILURE() << (name + ": without end");
    }
}

// The scanner reads a key's value through the conversion above: the result
// is the double narrowed to float.
TEST(Number, ScannerGivesTheConversionAsFloat) {
    for (const Row &row : rows()) {
        const std::string text = "{\"v\":" + row.text + "}";
        const float got = json_get_float(text.c_str(), "v");
        const float want = (float)row.value;
        if (!same(got, want)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, ": got %a, want %a", (double)got, (double)want);
            ADD_FAILURE() << (row.text.substr(0, 40) + buf);
        }
    }
}

// The value does not follow the thread's rounding mode: every row gives
// the same bits in each of the four modes (a conversion that multiplies
// exact doubles without checking the mode would round 0.1 or 1e23 the
// mode's way).
TEST(Number, SameInEveryRoundingMode) {
    const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST};
    const std::vector<Row> table = rows();
    for (int mode : modes) {
        ASSERT_EQ(std::fesetround(mode), 0);
        std::vector<double> got;
        for (const Row &row : table) got.push_back(voice_strtod_c(row.text.c_str(), nullptr));
        std::fesetround(FE_TONEAREST);
        for (size_t i = 0; i < table.size(); ++i)
            if (!same(got[i], table[i].value))
                ADD_FAILURE() << (table[i].text.substr(0, 40) + " in mode " + std::to_string(mode) + ": got " +
                                  hex(got[i]) + ", want " + hex(table[i].value));
    }
}

#ifndef _WIN32
// glibc's strtod in the "C" locale: the grammar and the rounding to compare
// with, for every row and for a seeded sweep of decimal forms.
double glibc_strtod(const char *text, char **end) {
    static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return strtod_l(text, end, c);
}

void compare_with_glibc(const std::string &text) {
    char *mine = nullptr, *theirs = nullptr;
    const double a = voice_strtod_c(text.c_str(), &mine);
    const double b = glibc_strtod(text.c_str(), &theirs);
    if (!same(a, b) || mine != theirs)
        ADD_FAILURE() << (text.substr(0, 60) + ": " + hex(a) + " end " + std::to_string(mine - text.c_str()) + ", glibc " +
                        hex(b) + " end " + std::to_string(theirs - text.c_str()));
}

// A seeded 32-bit xorshift generator for the sweeps.
struct XorShift32 {
    uint32_t r;
    uint32_t operator()() {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return r;
    }
};

TEST(Number, RowsAsGlibcReadsThem) {
    for (const Row &row : rows())
        if (!row.glibc_differs) compare_with_glibc(row.text);
}

// Decimals of 1 to 40 digits, with and without a point, exponents from -340
// to 340, some with blanks, a sign or a trailing byte.
TEST(Number, DecimalSweepAsGlibcReadsIt) {
    XorShift32 next{2463534242u};
    for (int i = 0; i < 200000; ++i) {
        std::string n;
        if (next() % 8 == 0) n += ' ';
        const uint32_t sign = next() % 4;
        if (sign == 0) n += '-';
        if (sign == 1) n += '+';
        const int whole = (int)(next() % 21), fraction = (int)(next() % 21);
        for (int d = 0; d < whole; ++d) n += (char)('0' + next() % 10);
        if (fraction > 0 || whole == 0) {
            n += '.';
            for (int d = 0; d < fraction || (whole == 0 && d == 0); ++d) n += (char)('0' + next() % 10);
        }
        if (next() % 2 == 0) {
            const char *e = next() % 2 ? "e" : "E";
            n += e + std::to_string((int)(next() % 681) - 340);
        }
        if (next() % 8 == 0) n += "x";
        compare_with_glibc(n);
    }
}

// Hexadecimal forms: up to 16 hex digits with and without a point, binary
// exponents from -1130 to 1130. The value is checked against exact
// arithmetic: the digits' integer (at most 64 bits) times a power of two is
// exact in the 64-bit long double, and its narrowing to double rounds once,
// correctly. (glibc 2.36 rounds some hexadecimal subnormals wrongly, so its
// value is not the reference here; its end position is.)
TEST(Number, HexSweepAsExactArithmeticGivesIt) {
    XorShift32 next{88172645u};
    static const char kHex[] = "0123456789abcdefABCDEF";
    for (int i = 0; i < 100000; ++i) {
        const bool negative = next() % 2 == 0;
        std::string n = negative ? "-0X" : "0x";
        const int whole = (int)(next() % 9), fraction = (int)(next() % 9);
        unsigned long long m = 0;
        for (int d = 0; d < whole + fraction || (whole + fraction == 0 && d == 0); ++d) {
            if (d == whole) n += '.';
            const char c = kHex[next() % 22];
            n += c;
            m = m * 16 + (unsigned long long)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        const int digits_after = whole + fraction == 0 ? 1 : fraction;
        int exponent = 0;
        if (next() % 4 != 0) {
            const char *p = next() % 2 ? "p" : "P";
            exponent = (int)(next() % 2261) - 1130;
            n += p + std::to_string(exponent);
        }
        const double want = (double)std::ldexp((long double)m, exponent - 4 * digits_after);
        char *mine = nullptr, *theirs = nullptr;
        const double got = voice_strtod_c(n.c_str(), &mine);
        glibc_strtod(n.c_str(), &theirs);
        if (!same(got, negative ? -want : want) || mine != theirs)
            ADD_FAILURE() << (n + ": " + hex(got) + " end " + std::to_string(mine - n.c_str()) + ", want " +
                            hex(negative ? -want : want) + " end " + std::to_string(theirs - n.c_str()));
    }
}

// Long digit runs and the ends of the range: 800-digit mantissas of random
// digits at scales from below the smallest subnormal to beyond the largest
// double, and the doubles next to the smallest subnormal, the smallest
// normal and the largest double, written with 17, 25 and 800 significant
// digits.
TEST(Number, LongDigitsAndRangeEndsAsGlibcReadsThem) {
    XorShift32 next{362436069u};
    for (int i = 0; i < 2000; ++i) {
        std::string n = next() % 2 ? "-" : "";
        n += (char)('1' + next() % 9);
        n += '.';
        for (int d = 1; d < 800; ++d) n += (char)('0' + next() % 10);
        compare_with_glibc(n + "e" + std::to_string((int)(next() % 660) - 330));
    }
    const double ends[] = {0x1p-1074, 0x1p-1022, 0x1.fffffffffffffp+1023};
    static char buf[900];
    for (double end : ends) {
        double d = end;
        for (int k = 0; k < 4; ++k) d = std::nextafter(d, 0.0);
        for (int k = 0; k < 8; ++k, d = std::nextafter(d, kInf)) {
            for (int digits : {17, 25, 800}) {
                std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
                compare_with_glibc(buf);
            }
        }
    }
}

// The hardest decimals: the exact midpoint between two neighbouring
// doubles (a tie, up to some 770 significant digits, here written with
// 1,100 so that trailing zeros pass the digits kept), the same with a 1
// after its last digit (just above the tie) and cut to 20 and to 780
// significant digits (just below). Doubles of every binade, subnormals
// included; the midpoints are exact in the 64-bit long double.
TEST(Number, MidpointsAsGlibcReadsThem) {
    uint64_t r = 0x9E3779B97F4A7C15ull;
    auto next = [&r] {
        r ^= r << 13;
        r ^= r >> 7;
        r ^= r << 17;
        return r;
    };
    static char buf[1300];
    for (int i = 0; i < 3000; ++i) {
        const uint64_t b = next() & 0x7FEFFFFFFFFFFFFFull; // finite, below the largest
        double d;
        std::memcpy(&d, &b, sizeof d);
        const long double mid = ((long double)d + (long double)std::nextafter(d, kInf)) / 2;
        std::snprintf(buf, sizeof buf, "%.1100Le", mid);
        const std::string exact = buf;
        const size_t e = exact.find('e');
        compare_with_glibc(exact);
        compare_with_glibc(exact.substr(0, e) + "1" + exact.substr(e));
        compare_with_glibc(exact.substr(0, 21) + exact.substr(e));
        compare_with_glibc(exact.substr(0, 781) + exact.substr(e));
    }
}
#endif

} // namespace
