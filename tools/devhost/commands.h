// The commands a user types on the devhost's stdin while it runs the
// plug-in: a table of name, usage and handler.
#ifndef QEM_DEVHOST_COMMANDS_H
#define QEM_DEVHOST_COMMANDS_H

#include "host.h"

#include <string>

namespace devhost {

// What a command acts on: the plug-in and where it was loaded from (for
// start and reload).
struct Console {
    Plugin *p;
    std::string plugin_path;
};

// Runs one line typed on stdin; false for quit.
bool command_line(Console &c, const std::string &line);
// The commands' usage lines for the help text.
std::string command_help();

// A whole decimal number from lo to hi, nothing after it.
bool parse_long(const std::string &text, long long lo, long long hi, long long *out);

} // namespace devhost

#endif
