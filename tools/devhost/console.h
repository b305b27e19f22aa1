// The devhost's console: stdin read on a thread of its own (so that a
// scripted run ends on time while stdin stays open), Ctrl-C, the terminal,
// and where the plug-in lies.
#ifndef QEM_DEVHOST_CONSOLE_H
#define QEM_DEVHOST_CONSOLE_H

#include <string>
#include <vector>

namespace devhost {

bool stdout_is_terminal();
// Starts the thread that reads stdin lines into a queue.
void input_start();
// Takes the lines read so far; *eof once stdin has ended.
std::vector<std::string> input_take(bool *eof);
void interrupts_catch(); // Ctrl-C and SIGTERM set the flag below
bool interrupted();
// The plug-in beside the devhost's own program.
std::string default_plugin_path();

} // namespace devhost

#endif
