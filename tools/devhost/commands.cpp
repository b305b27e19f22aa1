/*
 * Turns a typed line into a call: command_line splits it into words, finds the first in kCommands
 * and hands the rest to that row's handler. A handler reports bad arguments itself and still
 * returns true, so a typing mistake never ends the session; do_quit alone returns false. Handlers
 * that touch State or print a block of text hold a Guard, while those that lead into the plug-in
 * hold none, because the lock must not be held while the plug-in is called.
 */
#include "commands.h"

#include "state.h"
#include "view.h"
#include "voices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace devhost {

namespace {

using Words = std::vector<std::string>; // the command's arguments, its name not among them

// A run of blanks separates like a single one, so "  talk   5 " gives "talk" and "5" and no word
// is ever empty. There is no quoting.
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    std::string w;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

// The connection number of connect, disconnect and reconnect (1 when none
// is given); false after an error line.
bool connection_arg(const char *cmd, const Words &a, uint64 *handler) {
    // Stays 1 when there is no argument, since the parse below is then skipped. On failure
    // *handler is left unset, so callers read it only after true.
    long long n = 1;
    if (a.size() > 1 || (a.size() == 1 && !parse_long(a[0], 1, 1000, &n))) {
        error_line(std::string("'") + cmd + "' takes a connection number from 1 to 1000");
        return false;
    }
    *handler = (uint64)n;
    return true;
}

// The client ID that is a command's first argument, with `more` arguments
// after it; false after an error line.
bool client_arg(const char *cmd, const Words &a, size_t more, const char *then, anyID *id) {
    long long n = 0;
    // The count is checked first, so a[0] exists here and a caller that passed more = 1 may read
    // a[1] without a test of its own. The upper bound keeps the cast to anyID from cutting the
    // number.
    if (a.size() != 1 + more || !parse_long(a[0], 1, 65535, &n)) {
        error_line(std::string("'") + cmd + "' takes a client ID from 1 to 65535" + then);
        return false;
    }
    *id = (anyID)n;
    return true;
}

bool do_connect(Console &c, const Words &a) {
    uint64 h;
    if (connection_arg("connect", a, &h)) server_connect(c.p, h);
    return true;
}

bool do_disconnect(Console &c, const Words &a) {
    uint64 h;
    if (connection_arg("disconnect", a, &h)) server_disconnect(c.p, h);
    return true;
}

bool do_reconnect(Console &c, const Words &a) {
    uint64 h;
    if (connection_arg("reconnect", a, &h)) {
        // The order matters: the plug-in sees status 0 for the old connection, then status 4 for a
        // new one under the same number.
        server_disconnect(c.p, h);
        server_connect(c.p, h);
    }
    return true;
}

bool do_talk(Console &c, const Words &a) {
    anyID id;
    if (client_arg("talk", a, 0, "", &id)) voice_block(c.p, id, true);
    return true;
}

bool do_talking(Console &c, const Words &a) {
    anyID id;
    if (!client_arg("talking", a, 1, ", then on, off or whisper", &id)) return true;
    std::string v = lower(a[1]);
    // -1 marks an unknown word, which works as long as no TALK_ constant is negative.
    int talk = v == "on" ? TALK_ON : v == "off" ? TALK_OFF : v == "whisper" ? TALK_WHISPER : -1;
    if (talk < 0)
        error_line("'talking' takes a client ID from 1 to 65535, then on, off or whisper");
    else
        talk_status(c.p, id, talk);
    return true;
}

bool do_watch(Console &, const Words &a) {
    anyID id;
    if (!client_arg("watch", a, 0, "", &id)) return true;
    // One Guard covers both the change and its note, which has to be called under the lock.
    Guard g;
    state().watched.push_back(id);
    note(fmt("watching client %u", id), Json().str("event", "watch").integer("client", id));
    return true;
}

bool do_voices(Console &, const Words &a) {
    // A wrong number of arguments becomes an empty word and so ends in the same error line as a
    // wrong word.
    std::string v = a.size() == 1 ? lower(a[0]) : "";
    if (v != "on" && v != "off") {
        error_line("'voices' takes on or off");
        return true;
    }
    Guard g;
    state().voices_on = v == "on";
    note("test voices " + v, Json().str("event", "voices").boolean("on", v == "on"));
    return true;
}

bool do_fail(Console &, const Words &a) {
    std::string what = a.size() == 2 ? lower(a[0]) : "", v = a.size() == 2 ? lower(a[1]) : "";
    bool client = what == "getclientid" || what == "clientid";
    bool list = what == "handlerlist" || what == "getserverconnectionhandlerlist" || what == "list";
    if ((!client && !list) || (v != "on" && v != "off")) {
        error_line("'fail' takes getClientID or handlerList, then on or off");
        return true;
    }
    const char *function = client ? "getClientID" : "getServerConnectionHandlerList";
    Guard g;
    (client ? state().fail_client_id : state().fail_handler_list) = v == "on";
    note(std::string(function) + (v == "on" ? " answers with an error from now on" : " answers normally again"),
         Json().str("event", "fail").str("function", function).boolean("on", v == "on"));
    return true;
}

void start(Console &c) {
    if (c.p->loaded) {
        say("the plug-in is already running");
        return;
    }
    int code = 0;
    // The exit code is dropped: a failed start typed here leaves the console running, and the
    // failing call has already printed its error line.
    if (!plugin_open(c.p, c.plugin_path, &code) || !plugin_start(c.p, &code)) return;
    bool connected;
    {
        Guard g;
        connected = !state().conns.empty();
    }
    if (connected)
        say("as in the voice client, the plug-in has no voice session until its next connection event: type "
            "'reconnect'");
}

bool do_stop(Console &c, const Words &) {
    plugin_stop(c.p);
    return true;
}

bool do_start(Console &c, const Words &) {
    start(c);
    return true;
}

bool do_reload(Console &c, const Words &) {
    // The stop has to come first, as start turns back while the plug-in is still loaded.
    plugin_stop(c.p);
    start(c);
    return true;
}

bool do_table(Console &, const Words &) {
    Guard g;
    if (output_mode() == Mode::Json) return true;
    std::string all;
    // Joined into one string and written under the lock, so that output which also takes the lock
    // cannot land between two rows.
    for (const std::string &l : table_lines(1000)) all += l + "\n";
    std::fputs(all.c_str(), stdout);
    std::fflush(stdout);
    return true;
}

bool do_help(Console &, const Words &) {
    Guard g;
    if (output_mode() == Mode::Json) return true;
    std::fputs(("Commands:\n" + command_help()).c_str(), stdout);
    std::fflush(stdout);
    return true;
}

bool do_quit(Console &, const Words &) { return false; }

struct Command {
    // In lower case, because command_line lowers the typed word before it compares; a capital here
    // would make the row unreachable.
    const char *name;
    const char *usage; // its arguments; null: not listed (another name of a command above)
    const char *what;
    bool (*run)(Console &, const Words &);
};

const Command kCommands[] = {
    {"connect", "[N]", "the voice client connects (connection N, default 1; 'connect 2' is a second)", do_connect},
    {"disconnect", "[N]", "it disconnects connection N", do_disconnect},
    {"reconnect", "[N]", "both: a new connection event for the plug-in", do_reconnect},
    {"talk", "ID", "a 20 ms block of client ID's test voice through the playback hook", do_talk},
    {"talking", "ID on|off|whisper", "the voice client reports client ID talking, silent, or whispering to us",
     do_talking},
    {"watch", "ID", "show and hear client ID (an audioFilter message makes no host call)", do_watch},
    {"voices", "on|off", "a test voice block per known client every 0.1 s (on by default)", do_voices},
    {"fail", "getClientID|handlerList on|off", "that host function answers with an error, or normally again", do_fail},
    {"stop", "", "unload the plug-in", do_stop},
    {"start", "", "load and init it", do_start},
    {"reload", "", "both", do_reload},
    {"table", "", "print the table once", do_table},
    {"help", "", "these lines", do_help},
    {"quit", "", "end the devhost (also: exit, the end of stdin, Ctrl-C)", do_quit},
    {"exit", nullptr, nullptr, do_quit},
};

} // namespace

// Leaves *out alone on failure. A leading sign passes, as strtoll takes one: "+5" is 5, while "5x"
// is refused because the parse stops at the x.
bool parse_long(const std::string &text, long long lo, long long hi, long long *out) {
    // strtoll would read an empty text as 0 and stop at its end, which looks like a valid number
    // wherever the range includes 0.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool command_line(Console &c, const std::string &line) {
    Words w = split(line);
    if (w.empty()) return true;
    const std::string typed = w[0], name = lower(typed);
    // Handlers count their arguments from a[0], so the name has to go.
    w.erase(w.begin());
    for (const Command &cmd : kCommands)
        if (name == cmd.name) return cmd.run(c, w);
    error_line("unknown command '" + typed + "' (type help)");
    return true;
}

std::string command_help() {
    std::string out;
    for (const Command &cmd : kCommands) {
        if (!cmd.usage) continue;
        // An empty usage adds no space, so "stop" stays bare; a null one was skipped above.
        std::string head = std::string(cmd.name) + (*cmd.usage ? " " : "") + cmd.usage;
        // Heads of up to 22 characters share a line with their description. "connect [N]" has 11
        // and fits; "talking ID on|off|whisper" has 25, so its description goes on the next line,
        // indented to the same column.
        out += head.size() <= 22 ? fmt("  %-22s %s\n", head.c_str(), cmd.what)
                                 : fmt("  %s\n  %-22s %s\n", head.c_str(), "", cmd.what);
    }
    return out;
}

} // namespace devhost
