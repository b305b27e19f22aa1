/*
 * Builds the devhost's output text: printf-style formatting into a std::string, and JSON objects
 * assembled by appending to one growing string. Each setter for a single value turns it into JSON
 * text and passes it to member(), which adds the comma, the quoted key and the colon. The text
 * starts as "{" and gets its "}" only from done(), so a length above 1 means the object already
 * has a member.
 */
#include "json.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace devhost {

std::string fmt(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
    // The extra byte is for the terminating NUL, which resize() drops again. The first vsnprintf
    // used up the argument list, so it is started anew.
    std::string big((size_t)n + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    big.resize((size_t)n);
    return big;
}

std::string json_quote(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        // Unsigned, because bytes of 0x80 and up would be negative in a signed char and fall under
        // the c < 0x20 test; this way UTF-8 passes unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += fmt("\\u%04x", c);
        else
            out += (char)c;
    }
    return out + "\"";
}

std::string json_number(double v) {
    if (std::isnan(v)) return "\"NaN\"";
    if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    // 9 digits give a float back exactly; doubles (times) need no more here.
    return fmt("%.9g", v);
}

static Json &member(Json &j, const char *key, const std::string &value) {
    if (j.s.size() > 1) j.s += ',';
    j.s += json_quote(key);
    j.s += ':';
    j.s += value;
    return j;
}

Json &Json::str(const char *key, const std::string &value) { return member(*this, key, json_quote(value)); }
Json &Json::num(const char *key, double value) { return member(*this, key, json_number(value)); }
Json &Json::integer(const char *key, long long value) { return member(*this, key, std::to_string(value)); }
Json &Json::boolean(const char *key, bool value) { return member(*this, key, value ? "true" : "false"); }
Json &Json::null(const char *key) { return member(*this, key, "null"); }
// The value goes in unquoted, so it must already be complete JSON text.
Json &Json::raw(const char *key, const std::string &json) { return member(*this, key, json); }
Json &Json::vec(const char *key, const TS3_VECTOR &v) {
    return member(*this, key, "[" + json_number(v.x) + "," + json_number(v.y) + "," + json_number(v.z) + "]");
}
Json &Json::merge(const Json &other) {
    if (other.s.size() > 1) {
        if (s.size() > 1) s += ',';
        // Drops the other object's "{": {"a":1 merged with {"b":2 becomes {"a":1,"b":2.
        s += other.s.substr(1);
    }
    return *this;
}

} // namespace devhost
