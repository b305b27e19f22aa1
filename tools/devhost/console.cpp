/*
 * A reader thread cuts stdin into lines and queues them under g_input_lock, and input_take empties
 * that queue without waiting for input. The end of stdin is flagged under the same lock after the
 * last line, so a caller told of it has every line. Ctrl-C goes through an atomic flag instead.
 */
#include "console.h"

#include "platform/platform.h"
#include "platform/platform_tools.h"

#include <atomic>

namespace devhost {

namespace {

plat_mutex g_input_lock;
std::vector<std::string> *g_input = new std::vector<std::string>(); // the reader may outlive main
bool g_input_eof = false;
std::atomic<int> g_interrupted{0};

PLAT_THREAD_FUNC(input_thread) {
    (void)arg;
    std::string line;
    char buf[512];
    for (;;) {
        // Blocks without the lock, so input_take is never held up by an idle stdin. A chunk may
        // end mid-line; the rest waits in `line`.
        int n = plat_stdin_read(buf, sizeof buf);
        if (n <= 0) break;
        plat_scoped_lock input(&g_input_lock);
        for (int i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                g_input->push_back(line);
                line.clear();
            } else if (line.size() < 4096) {
                // Bytes beyond 4096 are dropped up to the next newline.
                line += buf[i];
            }
        }
    }
    {
        plat_scoped_lock input(&g_input_lock);
        // Keeps a last line that has no newline.
        if (!line.empty()) g_input->push_back(line);
        g_input_eof = true;
    }
    PLAT_THREAD_RETURN(0);
}

void on_interrupt() { g_interrupted = 1; }

} // namespace

bool stdout_is_terminal() { return plat_stdout_terminal() == 1; }

void input_start() {
    plat_thread t;
    if (plat_thread_start(input_thread, nullptr, &t) != 0) {
        plat_scoped_lock input(&g_input_lock);
        // Without a reader, stdin counts as ended.
        g_input_eof = true;
        return;
    }
    plat_thread_close(t, 1); // it ends with stdin, or with the program
}

std::vector<std::string> input_take(bool *eof) {
    std::vector<std::string> lines;
    plat_scoped_lock input(&g_input_lock);
    lines.swap(*g_input);
    *eof = g_input_eof;
    return lines;
}

void interrupts_catch() { plat_catch_interrupts(on_interrupt); }

bool interrupted() { return g_interrupted.load() != 0; }

std::string default_plugin_path() {
    char path[4096];
    std::string dir = "./";
    if (plat_program_path(path, (int)sizeof path) > 0) {
        std::string self = path;
        size_t sep = self.find_last_of("/\\");
        if (sep != std::string::npos) dir = self.substr(0, sep + 1);
    }
    return dir + "qem_voice" + plat_library_suffix();
}

} // namespace devhost
