// Text for the devhost's output: printf into a string, and JSON objects
// built member by member for the --json view.
#ifndef QEM_DEVHOST_JSON_H
#define QEM_DEVHOST_JSON_H

#include "host/ts3_host.h"

#include <string>

namespace devhost {

std::string fmt(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

std::string json_quote(const std::string &text);
// The shortest form that gives a float back exactly; NaN and the infinities
// as the strings "NaN", "Infinity" and "-Infinity".
std::string json_number(double v);

// One JSON object, built member by member in order.
struct Json {
    std::string s = "{";
    Json &str(const char *key, const std::string &value);
    Json &num(const char *key, double value);
    Json &integer(const char *key, long long value);
    Json &boolean(const char *key, bool value);
    Json &null(const char *key);
    Json &raw(const char *key, const std::string &json);
    Json &vec(const char *key, const TS3_VECTOR &v); // [x, y, z]
    // Appends the members of another object after these.
    Json &merge(const Json &other);
    std::string done() const { return s + "}"; }
};

} // namespace devhost

#endif
