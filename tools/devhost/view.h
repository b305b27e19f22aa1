// What the devhost shows: readable event lines, one JSON object per line
// (--json), or on a terminal a live table with the events scrolling below it.
#ifndef QEM_DEVHOST_VIEW_H
#define QEM_DEVHOST_VIEW_H

#include "json.h"

#include <string>
#include <vector>

namespace devhost {

enum class Mode { Plain, Live, Json, Quiet }; // Quiet: errors only
void output_start(Mode mode);
Mode output_mode();

// What an event line is for the live view: shown in the scrolling rows, or
// shown by the table already (placements and volumes) and left out there.
enum class Line { Log, TableOnly };
// One event: its readable line and its JSON object. Call it under the lock.
void emit(const std::string &line, const std::string &json, Line kind = Line::Log);
// A devhost event: "devhost: TEXT" / {"t":...,"event":NAME,...}. Under the lock.
void note(const std::string &text, const Json &json);
// A devhost notice ("notice" event with its text); takes the lock.
void say(const std::string &text, const char *event = "notice");
// An error: one line on stderr (and {"event":"error"} in JSON mode).
void error_line(const std::string &text);
// Redraws the live table when something changed (main thread, no lock held).
void output_tick(bool force = false);
void output_end();
// The table as plain lines, at most max_rows of them (under the lock).
std::vector<std::string> table_lines(int max_rows);

} // namespace devhost

#endif
