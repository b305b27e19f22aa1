// qem-devhost: the plug-in in a command-line host, for game-script authors.
// Run with "help" for the commands.
#include "commands.h"
#include "console.h"
#include "demo.h"
#include "game_link.h"
#include "host.h"
#include "preview.h"
#include "state.h"
#include "view.h"
#include "voices.h"

#include "platform/platform.h"
#include "voice_number.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace devhost {

namespace {

// What the run and demo commands were asked for.
struct RunOptions {
    // Stays empty while no path is given; main_checked() relies on that to tell whether to take a
    // positional argument or the default.
    std::string plugin;
    Mode mode = Mode::Plain;
    bool force_plain = false;
    double seconds = -1;             // end after this long; -1: no limit
    long long exit_after_calls = -1; // end after this many host calls for game messages
    bool connect = true;
    bool demo = false, fast = false;
};

const char *const kUsage = "qem-devhost: the plug-in in a command-line host, for game-script authors\n"
                           "\n";
// Ends with the heading for the stdin commands, since help_text() puts command_help() right after
// it and kUsageEnd last.
const char *const kOptions =
    "\n"
    "PLUGIN, or --plugin PATH: the library (default: the plug-in beside qem-devhost)\n"
    "  --json                 one JSON object per host call and event, nothing else on stdout\n"
    "  --plain                readable lines even on a terminal (no live table)\n"
    "  --seconds N            end after N seconds\n"
    "  --exit-after-calls N   end once the plug-in has made N host calls for game messages\n"
    "  --no-connect           start without a server connection\n"
    "  --own-id N             own client ID on connection 1 (default 42; connection K has N+K-1)\n"
    "  --watch ID[,ID...]     show and hear these clients from the start\n"
    "  --no-voices            no test voices: a filter is heard only on 'talk'\n"
    "  --fail-client-id       getClientID answers with an error\n"
    "  --fail-handler-list    getServerConnectionHandlerList answers with an error\n"
    "  --fast                 (demo) ten times as fast\n"
    "\n"
    "Commands on stdin:\n";
const char *const kUsageEnd =
    "\n"
    "A filter level lives inside the plug-in: the devhost hears it through the playback hook only,\n"
    "from test voice blocks, and shows it as of the last block heard.\n";

// Accepts a number from 0 to 1e7 with nothing after it, so "5s" is refused. Writing the range test
// as !(v >= 0) turns away NaN along with the negatives. On failure *out keeps its value, which for
// --seconds is the -1 that means no limit.
bool parse_seconds(const std::string &text, double *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    double v = voice_strtod_c(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0) || v > 1e7) return false;
    *out = v;
    return true;
}

std::string plural(long long n, const char *one, const char *many) { return fmt("%lld %s", n, n == 1 ? one : many); }

// Why a limited run ends now (time, host calls, a closed stdout), or null.
const char *limit_reached(const RunOptions &o, double t) {
    long long game_calls;
    {
        // The Guard covers only the copy of the counter; the checks below work on that copy after
        // it is released.
        Guard g;
        game_calls = state().game_calls;
    }
    if (o.seconds >= 0 && t >= o.seconds) return "time is up";
    if (o.exit_after_calls >= 0 && game_calls >= o.exit_after_calls) return "enough host calls";
    // A stream's error flag stays set once a write has failed, so a reader that went away ends the
    // run at the next pass instead of leaving it to run unseen.
    if (std::ferror(stdout)) return "stdout closed";
    return nullptr;
}

// The main thread's loop: commands from stdin, the demo's steps, the test
// voices every 0.1 s, the game connections every 0.25 s and the output,
// until something ends the run. Returns why it ended.
const char *run_loop(const RunOptions &o, Plugin &p, Console &console, DemoScript *demo) {
    // A run with an end of its own does not stop when stdin closes: a demo started with empty
    // input plays to its end, while a plain run without limits ends there.
    const bool limited = o.demo || o.seconds >= 0 || o.exit_after_calls >= 0;
    // Both start at 0, so the first pass plays the test voices and polls the connections at once.
    double next_voice = 0, next_poll = 0;
    for (;;) {
        double t = now();
        bool eof = false, quit = false;
        // Lines that arrive together with the end of input are still carried out before eof is
        // looked at. After a quit the rest of the batch is passed over, and "quit" is the reason
        // reported even if the input ended too.
        for (const std::string &line : input_take(&eof))
            if (!quit && !command_line(console, line)) quit = true;
        if (quit) return "quit";
        if (eof && !limited) return "end of input";
        if (interrupted()) return "interrupted";
        if (demo && !demo_step(demo, &p, t)) return "end of the demo";
        if (t >= next_voice) {
            voice_tick(&p);
            // Counted from this pass and not from the missed due time, so a late pass causes no
            // burst: if the one due at 0.3 s comes at 0.5 s, the next is due at 0.6 s.
            next_voice = t + 0.1;
        }
        if (t >= next_poll) {
            Guard g;
            game_connections_poll();
            next_poll = t + 0.25;
        }
        // Checked after the voices and the poll, so even --seconds 0 gets one pass through them.
        if (const char *why = limit_reached(o, t)) return why;
        output_tick();
        // Keeps the loop from spinning; every time limit and interval above is therefore met only
        // to within about 10 ms plus the work of a pass.
        plat_sleep_ms(10);
    }
}

// The run's last lines: a warning for connection lists the plug-in kept, and
// why it ended after how many host calls.
void run_summary(const char *why) {
    // Held to the end of the function, so that the readable line and its JSON object carry the
    // same counts.
    Guard g;
    State &s = state();
    if (s.unfreed_lists > 0)
        note(fmt("the plug-in did not release %d connection lists", s.unfreed_lists),
             Json().str("event", "warning").integer("unfreedLists", s.unfreed_lists));
    note(fmt("done (%s) after %.1f s: %s, %lld for game messages", why, now(),
             plural(s.calls, "host call", "host calls").c_str(), s.game_calls),
         Json().str("event", "exit").str("reason", why).integer("calls", s.calls).integer("gameCalls", s.game_calls));
}

int run(RunOptions &o) {
    Mode mode = o.mode;
    // JSON output is kept wherever stdout goes. Otherwise the live table needs both a terminal and
    // no --plain, and a pipe or file gets plain lines.
    if (mode != Mode::Json) mode = !o.force_plain && stdout_is_terminal() ? Mode::Live : Mode::Plain;
    output_start(mode);
    host_set_main_thread();
    interrupts_catch();
    Plugin p;
    int code = 0;
    // The plug-in is started only if it could be opened; whichever step fails leaves the exit code
    // in `code`.
    if (!plugin_open(&p, o.plugin, &code) || !plugin_start(&p, &code)) {
        output_end();
        return code;
    }
    if (o.connect) server_connect(&p, 1);
    input_start();
    Console console{&p, o.plugin};
    DemoScript *demo = o.demo ? demo_create(o.fast) : nullptr;
    const char *why = run_loop(o, p, console, demo);
    // The plug-in stops first, so that the demo's summary counts the same
    // host calls as the last line.
    plugin_stop(&p);
    if (demo) {
        demo_summary(demo);
        demo_destroy(demo);
    }
    run_summary(why);
    output_end();
    return 0;
}

} // namespace

} // namespace devhost

using namespace devhost;

namespace {

// Shows the message and returns exit code 2, so that a caller can report and leave in one return
// statement.
int usage_error(const std::string &text) {
    error_line(text + " (qem-devhost help shows the commands)");
    return 2;
}

// Tells a plug-in path from a command word in the first argument. A slash or backslash anywhere is
// enough, else the name must end in .so or .dll in lower case; a library named without either
// needs a path such as ./name or --plugin.
bool looks_like_library(const std::string &a) {
    auto ends = [&](const char *s) {
        size_t n = std::strlen(s);
        // The length is compared first: for a name shorter than the suffix, a.size() - n would
        // wrap round to a huge position and compare() would throw.
        return a.size() >= n && a.compare(a.size() - n, n, s) == 0;
    };
    return a.find('/') != std::string::npos || a.find('\\') != std::string::npos || ends(".so") || ends(".dll");
}

int info(const std::string &plugin, bool json) {
    output_start(Mode::Quiet);
    Plugin p;
    int code = 0;
    if (!plugin_open(&p, plugin, &code)) return code;
    // A null pointer becomes an empty text, since a std::string must not be built from null.
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    // Everything is copied into strings before plugin_unload(), because the returned pointers may
    // lead into the library's own memory, which goes away with it.
    std::string name = text(p.m.name()), version = text(p.m.version()), author = text(p.m.author()),
                description = text(p.m.description()), keyword = text(p.m.commandKeyword());
    int api = p.m.apiVersion(), configure = p.m.offersConfigure();
    plugin_unload(&p.m);
    if (json) {
        std::printf("%s\n", Json()
                                .str("name", name)
                                .str("version", version)
                                .integer("apiVersion", api)
                                .str("author", author)
                                .str("description", description)
                                .str("commandKeyword", keyword)
                                .boolean("offersConfigure", configure != 0)
                                .done()
                                .c_str());
    } else {
        std::printf("name: %s\nversion: %s\ninterface: %d\nauthor: %s\ndescription: %s\ncommand keyword: %s\n"
                    "offers configuration: %s\n",
                    name.c_str(), version.c_str(), api, author.c_str(), description.c_str(), keyword.c_str(),
                    configure ? "yes" : "no");
    }
    return 0;
}

// What the command line asked for.
struct Options {
    RunOptions run;
    std::string filter;                  // preview
    std::vector<std::string> positional; // the files of preview
    bool csv = false, json = false;
};

int run_main(Options &o) {
    // The flag is kept in Options and turned into a mode only here, because info reads the same
    // --json to choose its printout.
    if (o.json) o.run.mode = Mode::Json;
    return run(o.run);
}

int preview_main(Options &o) {
    if (o.filter.empty()) return usage_error("preview needs --filter radio|muffled|vehicle|light");
    output_start(Mode::Quiet);
    host_set_main_thread();
    // Both positions exist: main_checked() calls this only with exactly the two files that
    // kPrograms asks for.
    return preview(o.run.plugin, o.filter, o.positional[0], o.positional[1]);
}

int response_main(Options &o) {
    output_start(Mode::Quiet);
    host_set_main_thread();
    return response(o.run.plugin, o.csv);
}

int info_main(Options &o) { return info(o.run.plugin, o.json); }

// The programs qem-devhost runs, by the first word of its command line
// ("run" when there is none).
struct Program {
    const char *name;
    const char *usage;
    const char *what;
    size_t files; // file arguments it takes
    // Called once the options are parsed and the plug-in path is settled; its result becomes the
    // exit code of the process.
    int (*main)(Options &);
};

const Program kPrograms[] = {
    {"run", "qem-devhost [OPTIONS] [PLUGIN]",
     "load the plug-in as the voice client does, connect to a simulated server and show every host call; "
     "commands on stdin",
     0, run_main},
    {"demo", "qem-devhost demo [OPTIONS] [PLUGIN]", "a scripted game session on the plug-in; ends by itself", 0,
     run_main},
    {"preview", "qem-devhost preview --filter radio|muffled|vehicle|light IN.wav OUT.wav [--plugin PLUGIN]",
     "a 16-bit PCM WAV through the plug-in's playback hook", 2, preview_main},
    {"response", "qem-devhost response [--csv] [PLUGIN]", "the filters' frequency response, through the hook", 0,
     response_main},
    {"info", "qem-devhost info [--json] [PLUGIN]", "the plug-in's identity, without starting it", 0, info_main},
};

// A program's usage, then what it does in a column of its own (lines of
// at most 100 characters).
std::string help_text() {
    const size_t column = 39, width = 100;
    std::string out = kUsage;
    for (const Program &p : kPrograms) {
        std::string line = "  " + std::string(p.usage);
        // A usage that leaves no space before the column gets a line to itself. The run usage
        // takes 32 characters with its indent and shares its line; the response usage takes 39 and
        // does not.
        if (line.size() + 1 > column) {
            out += line + "\n";
            line.clear();
        }
        // The added space ends the last word too, so the loop below needs no extra step to put it
        // out.
        std::string word, what = std::string(p.what) + " ";
        for (char c : what) {
            if (c != ' ') {
                word += c;
                continue;
            }
            // The first word pads the line up to the column. A later word that would pass the
            // width, counting the space before it, starts a new line already padded; any other
            // word follows after one space.
            if (line.size() < column)
                line.resize(column, ' ');
            else if (line.size() + 1 + word.size() > width)
                out += line + "\n", line.assign(column, ' ');
            else
                line += ' ';
            line += word;
            word.clear();
        }
        out += line + "\n";
    }
    out += "  qem-devhost help\n";
    return out + kOptions + command_help() + kUsageEnd;
}

// The command line as it is read: the arguments and the one at hand.
struct Args {
    // A reference, so the vector must outlive this object. at() needs i to be below the list's
    // size, which the loop in parse_options() ensures.
    const std::vector<std::string> &list;
    size_t i;
    const std::string &at() const { return list[i]; }
    // Takes the argument after the one at hand as its value; false when
    // there is none.
    bool value(std::string *out) {
        // Moves i onto the value, so that the loop in parse_options() steps past it. The value is
        // taken whatever it looks like: in "--plugin --json" the path is "--json".
        if (i + 1 >= list.size()) return false;
        *out = list[++i];
        return true;
    }
};

// Differs from 0 (taken) and from usage_error()'s 2, so one int can carry all three outcomes.
const int kNotAnOption = -1;

// --watch's list of client IDs, into the state. false for a bad one.
bool watch_list(const std::string &v) {
    std::string id;
    long long n;
    // Runs one step past the last character, where the end counts as a comma and completes the
    // last ID: "7,9" adds 7 at the comma and 9 at k = 3. IDs are appended, so a second --watch
    // adds to the first.
    for (size_t k = 0; k <= v.size(); ++k) {
        if (k == v.size() || v[k] == ',') {
            if (!parse_long(id, 1, 65535, &n)) return false;
            state().watched.push_back((anyID)n);
            id.clear();
        } else {
            id += v[k];
        }
    }
    return true;
}

// An option of run and demo at hand (with its value): 0 when taken,
// kNotAnOption when it is none of theirs, else a usage error's exit code.
int run_option(Args &args, RunOptions &o) {
    // Refers to the list element and not to the position, so it still names the option after
    // value() has moved i on.
    const std::string &a = args.at();
    std::string v;
    long long n;
    if (a == "--plain") {
        o.force_plain = true;
    } else if (a == "--seconds") {
        if (!args.value(&v) || !parse_seconds(v, &o.seconds)) return usage_error("--seconds needs a number of seconds");
    } else if (a == "--exit-after-calls") {
        // 0 is allowed and ends the run in its first pass, as the count of game calls is then
        // already reached.
        if (!args.value(&v) || !parse_long(v, 0, 1LL << 40, &o.exit_after_calls))
            return usage_error("--exit-after-calls needs a count");
    } else if (a == "--no-connect") {
        o.connect = false;
    } else if (a == "--own-id") {
        if (!args.value(&v) || !parse_long(v, 1, 65535, &n))
            return usage_error("--own-id needs a client ID from 1 to 65535");
        // This and the other settings go straight into state() while the arguments are parsed, so
        // they are in place before the plug-in is loaded.
        state().first_own_id = (anyID)n;
    } else if (a == "--watch") {
        if (!args.value(&v)) return usage_error("--watch needs client IDs");
        if (!watch_list(v)) return usage_error("--watch needs client IDs from 1 to 65535");
    } else if (a == "--no-voices") {
        state().voices_on = false;
    } else if (a == "--fail-client-id") {
        state().fail_client_id = true;
    } else if (a == "--fail-handler-list") {
        // Like the other switches here it takes no value, so i stays where it is.
        state().fail_handler_list = true;
    } else if (a == "--fast" && o.demo) {
        // Depends on o.demo, which main_checked() sets before parsing. For run the test fails and
        // --fast ends up reported as an unknown option.
        o.fast = true;
    } else {
        return kNotAnOption;
    }
    return 0;
}

// The options and files of command `sub`, from args.i on, into opt. 0, or a
// usage error's exit code.
int parse_options(Args &args, const std::string &sub, Options &opt) {
    RunOptions &o = opt.run;
    for (; args.i < args.list.size(); ++args.i) {
        const std::string &a = args.at();
        int taken = kNotAnOption;
        if (a == "--plugin") {
            if (!args.value(&o.plugin)) return usage_error("--plugin needs a path");
            taken = 0;
        } else if (a == "--json") {
            opt.json = true;
            taken = 0;
        } else if (a == "--csv" && sub == "response") {
            opt.csv = true;
            taken = 0;
        } else if (a == "--filter" && sub == "preview") {
            if (!args.value(&opt.filter)) return usage_error("--filter needs a level");
            taken = 0;
        } else if (sub == "run" || sub == "demo") {
            // Reached only when none of the branches above took the argument, so --plugin and
            // --json are handled in one place for all commands.
            taken = run_option(args, o);
        }
        if (taken != kNotAnOption) {
            // Not an unknown option but a known one with a bad value: its message has been shown
            // already and only the exit code is passed on.
            if (taken != 0) return taken;
        } else if (!a.empty() && a[0] == '-') {
            // Anything left that begins with a dash is refused, a lone "-" included. A file of
            // such a name has to be given with a path, as in ./-in.wav.
            return usage_error("unknown option '" + a + "'" + (sub == "run" || sub == "demo" ? "" : " for " + sub));
        } else {
            opt.positional.push_back(a);
        }
    }
    return 0;
}

int main_checked(int argc, char **argv) {
    std::vector<std::string> list(argv + 1, argv + argc);
    Args args{list, 0};
    std::string sub = "run";
    // The first argument is a command unless it is an option or looks like a library: "qem-devhost
    // ./x.so" keeps "run" and leaves the path at index 0 for parse_options(), whereas "demo" is
    // consumed here and parsing starts at 1.
    if (!list.empty() && !list[0].empty() && list[0][0] != '-' && !looks_like_library(list[0])) {
        sub = list[0];
        args.i = 1;
    }
    // The dashed forms count only as the first argument; after a command they go through
    // parse_options() like any other option.
    if (sub == "help" || (!list.empty() && (list[0] == "--help" || list[0] == "-h"))) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    const Program *program = nullptr;
    for (const Program &p : kPrograms)
        if (sub == p.name) program = &p;
    if (!program) return usage_error("unknown command '" + sub + "'");
    Options opt;
    RunOptions &o = opt.run;
    o.demo = sub == "demo";
    if (int code = parse_options(args, sub, opt)) return code;
    std::vector<std::string> &positional = opt.positional;
    const size_t want = program->files;
    // One argument more than the program's files is the plug-in, if --plugin named none: "preview
    // --filter radio a.wav b.wav x.so" leaves the two files and takes x.so. With --plugin given as
    // well, the surplus stays and fails the count below.
    if (positional.size() == want + 1 && o.plugin.empty()) {
        o.plugin = positional.back();
        positional.pop_back();
    }
    // back() has an element to return: the programs take 0 or 2 files, and in the branch for 0 a
    // mismatch means at least one argument is left.
    if (positional.size() != want)
        return usage_error(want == 2 ? "preview takes IN.wav and OUT.wav"
                                     : "unexpected argument '" + positional.back() + "'");
    // Comes last, so that a path from --plugin or a positional argument wins over the default.
    if (o.plugin.empty()) o.plugin = default_plugin_path();
    return program->main(opt);
}

} // namespace

int main(int argc, char **argv) {
    // An exception leaving main would end the process through std::terminate; caught here, it
    // becomes a line on stderr and exit code 1, apart from the 2 of a usage error.
    try {
        return main_checked(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qem-devhost: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "qem-devhost: an unexpected error\n");
    }
    return 1;
}
