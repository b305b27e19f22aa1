// Voice control: the scanners, the dispatcher and the audioFilter message, the
// whisper list, the voice session, the positional update, sessions changing
// while messages run, and messages allocating nothing.
#include "support/alloc_count.h"
#include "voice.h"
#include "voice_scan.h"

#include "audio_filter.h"
#include "support/host_recorder.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The table is a function-local static, so each call returns the same address and the pointer
// given to voice_init stays valid across sessions and tests, through the shutdown and unload calls
// that the fixture makes later.
const TS3Functions &host() {
    static const TS3Functions table = recorder::table();
    return table;
}

// Copies the float's bytes into an integer so that comparisons are exact: 0 and -0 differ here
// although == calls them equal, and a value one rounding step away is a mismatch. memcpy does this
// without breaking the aliasing rules.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Turns each recorded call into its text, in the order made. Tests compare the whole vector with a
// list of strings, so a missing, extra or reordered host call fails the comparison and the failure
// prints readable calls.
std::vector<std::string> described(const std::vector<HostCall> &calls) {
    std::vector<std::string> out;
    for (const HostCall &c : calls) out.push_back(c.describe());
    return out;
}

// Forgets the calls so far but keeps the answers.
void clear_calls() {
    // The answers are taken before the reset and put back after it because recorder::reset() also
    // returns the host to its default answers. Tests that want a failing host to work again use
    // the bare reset instead.
    HostAnswers a = recorder::get_answers();
    recorder::reset();
    recorder::set_answers(a);
}

// A session on connection 1, own client ID 1, with no call recorded yet.
void start_session() {
    // The session comes from the answers set at this moment; the recorder's defaults give
    // connection 1. The start's own calls (getServerConnectionHandlerList, freeMemory,
    // systemset3DSettings) are then dropped, so a test sees just what its messages cause.
    voice_init(&host());
    clear_calls();
}

// The argument is pasted in as it stands, so it must be empty or begin with a comma: ,"add":[3]
// gives {"type":"whisperUpdate","add":[3]}. There is no blank after the colon of "type", because
// the dispatcher does not recognise the pattern with one.
void whisper(const std::string &lists) {
    std::string text = "{\"type\":\"whisperUpdate\"" + lists + "}";
    voice_process_message(text.c_str());
}

// The whisper list as the host last received it; "none" when nothing was
// sent.
std::string last_whisper_list() {
    // Looks at the whisper list calls alone, so volume changes or getClientID calls around them do
    // not matter; the newest one is what the host would now be using.
    std::vector<HostCall> sent = recorder::calls_of(QEM_TS3_INDEX(requestClientSetWhisperList));
    if (sent.empty()) return "none";
    return sent.back().describe();
}

// Builds the text that HostCall::describe() gives for a whisper list call on connection 1. A list
// that holds IDs ends with the terminating 0, so {3, 5} becomes [3, 5, 0], while an empty list is
// expected as a null pointer and not as [0].
std::string whisper_call(const std::vector<anyID> &list, anyID own = 1) {
    std::string l = "null";
    if (!list.empty()) {
        l = "[";
        for (anyID id : list) l += std::to_string(id) + ", ";
        l += "0]";
    }
    return "requestClientSetWhisperList(1, " + std::to_string(own) + ", null, " + l + ", null)";
}

// The voice unit, the audio filter and the recorder keep their state in the process, not in an
// object, so the fixture resets all three around each test. Tests of the scanners need no session
// and use plain TEST.
class Voice : public ::testing::Test {
protected:
    // The unload comes before the reset because ending what is left over may call the host; the
    // reset then removes those calls. The filter levels are cleared last, so that each test begins
    // with MUFFLE_NONE.
    void SetUp() override {
        voice_unload(); // also what an earlier test's connection set
        recorder::reset();
        audio_filter_init();
    }
    // Ends a session that the test left active, then forgets the calls this made. The other order
    // would leave the calls of the shutdown in the recorder.
    void TearDown() override {
        voice_shutdown();
        recorder::reset();
    }
};

// ---------------------------------------------------------------------------
// Scanners

enum Kind { READ_INT, READ_BOOL, READ_FLOAT };

// One row holds the expected result of any of the three readers as a double. That loses nothing:
// each int, INT_MIN and INT_MAX included, is exact in a double, a bool is 0 or 1, and a float is
// compared after narrowing.
struct ScanRow {
    std::string text;
    std::string key;
    Kind kind;
    double expected;
};

TEST(VoiceScanners, ValueByKey) {
    // The search pattern is the key with two quotes and a colon, cut to 63 characters. 60 + 3 = 63
    // still fits whole, 61 drops the colon, and at 62 the opening quote and the key alone fill all
    // 63 places.
    const std::string key60(60, 'k'), key61(61, 'k'), key62(62, 'k');
    // HUGE_VAL is positive infinity for a double and stays infinity when narrowed, so the rows for
    // 1e39 and inf can share it.
    const double inf = HUGE_VAL;
    // The scanner looks for text and does not parse JSON, and the lookup rows pin that down: the
    // first match wins even inside a nested object or a string, and a blank before the colon hides
    // the key. As an example of the int rule, 4294967297 is 2^32 + 1 and reads as 1; -2147483649
    // is one below INT_MIN and wraps to INT_MAX.
    const ScanRow rows[] = {
        // Key lookup.
        {R"({"a":5})", "a", READ_INT, 5},
        {"{\"a\": \t \t5}", "a", READ_INT, 5},
        {"{\"a\" :5}", "a", READ_INT, 0},
        {R"({"b":5})", "a", READ_INT, 0},
        {R"({"b":5})", "a", READ_BOOL, 0},
        {R"({"b":5})", "a", READ_FLOAT, 0.0},
        {R"({"xa":9,"a":2})", "a", READ_INT, 2},
        {R"({"o":{"a":3},"a":4})", "a", READ_INT, 3},
        {R"({"s":"say "a":7 now","a":8})", "a", READ_INT, 7},
        {R"({"a":1,"a":2})", "a", READ_INT, 1},
        {"{\"" + key60 + "\":9}", key60, READ_INT, 9},
        // A key of 61 characters loses its colon to the 63-character cut, so
        // the value starts at the colon; 62 characters lose the quote too.
        {"{\"" + key61 + "\":9}", key61, READ_INT, 0},
        {"{\"" + key61 + "\" 9}", key61, READ_INT, 9},
        {"{\"" + key62 + "7}", key62, READ_INT, 7},
        // json_get_int: atoi rules.
        {"{\"a\":\n5}", "a", READ_INT, 5},
        {"{\"a\":\v\f\r 5}", "a", READ_INT, 5},
        {R"({"a":12.9})", "a", READ_INT, 12},
        {R"({"a":1e3})", "a", READ_INT, 1},
        {R"({"a":-17})", "a", READ_INT, -17},
        {R"({"a":+17})", "a", READ_INT, 17},
        {R"({"a":-})", "a", READ_INT, 0},
        {R"({"a":- 5})", "a", READ_INT, 0},
        {R"({"a":"5"})", "a", READ_INT, 0},
        {R"({"a":true})", "a", READ_INT, 0},
        {R"({"a":null})", "a", READ_INT, 0},
        {R"({"a":2147483647})", "a", READ_INT, INT_MAX},
        {R"({"a":-2147483648})", "a", READ_INT, INT_MIN},
        // Beyond the int range the digits count modulo 2^32.
        {R"({"a":2147483648})", "a", READ_INT, INT_MIN},
        {R"({"a":4294967297})", "a", READ_INT, 1},
        {R"({"a":-2147483649})", "a", READ_INT, INT_MAX},
        {R"({"a":99999999999999999999})", "a", READ_INT, 1661992959},
        // json_get_float: atof rules, then rounded to float.
        {R"({"a":1e2})", "a", READ_FLOAT, 100.0},
        {R"({"a":.5})", "a", READ_FLOAT, 0.5},
        {R"({"a":-3.25})", "a", READ_FLOAT, -3.25},
        {R"({"a":7})", "a", READ_FLOAT, 7.0},
        {R"({"a":0.1})", "a", READ_FLOAT, 0.1},
        {"{\"a\": \n 2.5}", "a", READ_FLOAT, 2.5},
        {R"({"a":"1.5"})", "a", READ_FLOAT, 0.0},
        {R"({"a":7,5})", "a", READ_FLOAT, 7.0},
        {R"({"a":0x10})", "a", READ_FLOAT, 16.0},
        {R"({"a":1e39})", "a", READ_FLOAT, inf},
        {R"({"a":-1e39})", "a", READ_FLOAT, -inf},
        {R"({"a":inf})", "a", READ_FLOAT, inf},
        {R"({"a":nan})", "a", READ_FLOAT, NAN},
        {R"({"a":1e-50})", "a", READ_FLOAT, 0.0},
        // Read as a double first: this one is a tie for float and rounds to
        // even (a direct float conversion would round up).
        {R"({"a":1.0000000596046447753906250001})", "a", READ_FLOAT, 1.0},
        // json_get_bool: a t or T at the value.
        {R"({"a":true})", "a", READ_BOOL, 1},
        {R"({"a":True})", "a", READ_BOOL, 1},
        {R"({"a":TRUE})", "a", READ_BOOL, 1},
        {R"({"a":tomato})", "a", READ_BOOL, 1},
        {"{\"a\": \ttrue}", "a", READ_BOOL, 1},
        {"{\"a\":\ntrue}", "a", READ_BOOL, 0},
        {"{\"a\":\rtrue}", "a", READ_BOOL, 0},
        {R"({"a":"true"})", "a", READ_BOOL, 0},
        {R"({"a":1})", "a", READ_BOOL, 0},
        {R"({"a":false})", "a", READ_BOOL, 0},
        {R"({"a":null})", "a", READ_BOOL, 0},
        {R"({"a":)", "a", READ_BOOL, 0},
    };
    for (const ScanRow &r : rows) {
        SCOPED_TRACE("text " + r.text + ", key " + r.key);
        switch (r.kind) {
        case READ_INT: EXPECT_EQ(json_get_int(r.text.c_str(), r.key.c_str()), (int)r.expected); break;
        case READ_BOOL: EXPECT_EQ(json_get_bool(r.text.c_str(), r.key.c_str()), (int)r.expected); break;
        case READ_FLOAT: {
            float got = json_get_float(r.text.c_str(), r.key.c_str());
            // A NaN needs its own branch, since its sign and payload bits may differ from those of
            // the expected NAN. The other values are compared by bits after the expected double is
            // narrowed, which is the same rounding step the reader takes.
            if (std::isnan(r.expected))
                EXPECT_TRUE(std::isnan(got)) << got;
            else
                EXPECT_EQ(bits(got), bits((float)r.expected)) << got;
            break;
        }
        }
    }
}

// The element scan of a position update in its fast form (a block of bytes
// at a time) finds what the plain form finds: the element's end and the
// place of every key's value, for elements that put quotes, key letters,
// keys and the closing brace in every place of a block, at every alignment
// and up to the last bytes of the text.
TEST(VoiceScanners, FastElementScanMatchesThePlainOne) {
    // The pieces mix whole keys, with and without blanks after the colon, with near misses: a key
    // without its colon, the start of "tsClientId", single key letters, loose quotes and braces.
    // Joined at random they give places where a scan by blocks could take a wrong match or
    // overlook a right one.
    static const char *const kPieces[] = {"\"", "}", "t", "x", "y", "z", "d", "m", "i", ":", " ", "\t", "1", "a",
                                          "\"tsClientId\":", "\"x\":", "\"y\": ", "\"z\":\t", "\"distance\":",
                                          "\"muffled\":", "\"isInVehicle\":", "\"x\"", "\"tsClient"};
    // The seed is fixed, so a failing text comes up again on the next run. It must not be 0, since
    // the shifts and exclusive ors would then give 0 for ever.
    uint32_t r = 7;
    auto next = [&r] {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return r;
    };
    for (int i = 0; i < 20000; ++i) {
        // Zero to sixteen spaces in front move the rest of the text byte by byte against the start
        // of the buffer, so that keys and braces fall on different places of a block.
        std::string text = std::string(next() % 17, ' '); // the alignment
        // From 0 to 23 pieces. The short texts matter as well: with no piece or no brace among
        // them, both scans have to agree on how they report an element that never closes.
        const int pieces = static_cast<int>(next() % 24);
        for (int k = 0; k < pieces; ++k) text += kPieces[next() % (sizeof kPieces / sizeof kPieces[0])];
        const char *from = text.c_str();
        const char *end = from + text.size();
        // The arrays start uninitialised and all PLAYER_KEYS entries are compared below, even for
        // a text without a closing brace. Both scans must therefore write every entry, those of
        // keys they did not find included.
        const char *plain[PLAYER_KEYS], *fast[PLAYER_KEYS];
        const char *plain_close = voice_player_scan(from, end, plain);
        const char *fast_close = voice_player_scan_fast(from, end, fast);
        // ASSERT_EQ on const char pointers compares addresses and not characters, so the two scans
        // must stop at the very same byte. Equal text at another place would not pass.
        ASSERT_EQ(fast_close, plain_close) << text;
        for (int k = 0; k < PLAYER_KEYS; ++k) ASSERT_EQ(fast[k], plain[k]) << "key " << k << " in " << text;
    }
}

// ---------------------------------------------------------------------------
// Dispatch and the audioFilter message

enum Handled { NONE_HANDLED, POSITION, WHISPER, FILTER };

// Shows which handler ran by what it leaves behind. A position update without nearby players makes
// one listener call, a whisper update asks for the own ID and sends the list, and an audioFilter
// message calls no host function but changes the level of client 12.
TEST_F(Voice, TypePatternChoosesTheHandler) {
    struct Row {
        const char *text;
        Handled handled;
    };
    // The type is matched as exact text, so a blank around the colon, another letter case or a
    // longer name selects no handler, while a match inside a nested object does count. When
    // several types are present, the order tried is positionUpdate, whisperUpdate, audioFilter.
    const Row rows[] = {
        {R"({"type":"audioFilter","clientId":12,"filter":"radio"})", FILTER},
        {R"({"clientId":12,"filter":"radio","meta":{"type":"audioFilter"}})", FILTER},
        {R"({"type": "audioFilter","clientId":12,"filter":"radio"})", NONE_HANDLED},
        {R"({"type" :"audioFilter","clientId":12,"filter":"radio"})", NONE_HANDLED},
        {R"({"type":"AudioFilter","clientId":12,"filter":"radio"})", NONE_HANDLED},
        {R"({"type":"audioFilters","clientId":12,"filter":"radio"})", NONE_HANDLED},
        {R"({"clientId":12,"filter":"radio"})", NONE_HANDLED},
        {R"({"type":"chat","clientId":12,"filter":"radio"})", NONE_HANDLED},
        {"", NONE_HANDLED},
        {R"({"type":"whisperUpdate","add":[4]})", WHISPER},
        {R"({"type":"positionUpdate","player":{"position":{"x":1}}})", POSITION},
        // Two types: the one tried first wins, wherever it stands.
        {R"({"type":"audioFilter","clientId":12,"filter":"radio","m":{"type":"positionUpdate"},)"
         R"("player":{"position":{}}})",
         POSITION},
        {R"({"type":"audioFilter","clientId":12,"filter":"radio","m":{"type":"whisperUpdate"}})",
         WHISPER},
        {R"({"type":"whisperUpdate","add":[4],"m":{"type":"positionUpdate"},"player":{"position":{}}})",
         POSITION},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        audio_filter_init();
        start_session();
        voice_process_message(r.text);
        std::vector<HostCall> calls = recorder::calls();
        std::vector<int> indexes;
        // Just the function indexes are kept; the arguments of these calls are checked by the
        // tests of the single messages further down.
        for (const HostCall &c : calls) indexes.push_back(c.index);
        switch (r.handled) {
        case POSITION: EXPECT_EQ(indexes, std::vector<int>({QEM_TS3_INDEX(systemset3DListenerAttributes)})); break;
        case WHISPER:
            EXPECT_EQ(indexes,
                      std::vector<int>({QEM_TS3_INDEX(getClientID), QEM_TS3_INDEX(requestClientSetWhisperList)}));
            break;
        case FILTER:
        // Neither case reaches the host, so the calls alone cannot tell them apart. The level
        // check after the switch does: MUFFLE_RADIO if the filter message was handled, MUFFLE_NONE
        // if nothing was.
        case NONE_HANDLED: EXPECT_TRUE(indexes.empty()) << ::testing::PrintToString(described(calls)); break;
        }
        // This runs for the position and whisper rows too. Several of them also carry
        // "filter":"radio" for client 12, so MUFFLE_NONE proves that a message goes to one handler
        // and is not passed on to the next.
        EXPECT_EQ(audio_filter_get_muffle(12), r.handled == FILTER ? MUFFLE_RADIO : MUFFLE_NONE);
        voice_shutdown();
    }
}

// Every row starts from MUFFLE_VEHICLE, a level that no row expects a filter message to set: even
// the filter "vehicle" gives MUFFLE_NONE. Finding MUFFLE_VEHICLE afterwards therefore means that
// the message was dropped.
TEST_F(Voice, AudioFilterValues) {
    struct Row {
        std::string text; // may hold a NUL
        anyID client;     // the slot looked at, at MUFFLE_VEHICLE before
        MuffleLevel expected;
    };
    // Both arguments are pasted as raw JSON text, so the caller supplies the quotes. That lets
    // rows write a quoted client ID, a filter without quotes, one whose string never ends, or a
    // blank that breaks the "filter":" pattern.
    auto msg = [](const std::string &client, const std::string &filter) {
        return "{\"type\":\"audioFilter\",\"clientId\":" + client + ",\"filter\":" + filter + "}";
    };
    // The filter is compared by its beginning, so "radioX" counts as radio, but "radi" and "Radio"
    // do not; a string that matches no known name clears the level. For client IDs, 65537 keeps 1
    // in its low 16 bits and -1 keeps 65535, while 65536 keeps 0 and the message is ignored.
    const Row rows[] = {
        {msg("12", "\"radio\""), 12, MUFFLE_RADIO},
        {msg("12", "\"radioX\""), 12, MUFFLE_RADIO},
        {msg("12", "\"muffled\""), 12, MUFFLE_MUFFLED},
        {msg("12", "\"muffledX\""), 12, MUFFLE_MUFFLED},
        {msg("12", "\"muffle\""), 12, MUFFLE_NONE},
        {msg("12", "\"none\""), 12, MUFFLE_NONE},
        {msg("12", "\"vehicle\""), 12, MUFFLE_NONE},
        {msg("12", "\"light\""), 12, MUFFLE_NONE},
        {msg("12", "\"Radio\""), 12, MUFFLE_NONE},
        {msg("12", "\"\""), 12, MUFFLE_NONE},
        {msg("12", "\"radi"), 12, MUFFLE_NONE},
        // No "filter":" pattern: the level stays.
        {msg("12", " \"radio\""), 12, MUFFLE_VEHICLE},
        {msg("12", "radio"), 12, MUFFLE_VEHICLE},
        {R"({"type":"audioFilter","clientId":12})", 12, MUFFLE_VEHICLE},
        // The client ID is the low 16 bits of clientId; 0 there drops it.
        {msg("0", "\"radio\""), 0, MUFFLE_VEHICLE},
        {R"({"type":"audioFilter","filter":"radio"})", 0, MUFFLE_VEHICLE},
        {msg("\"12\"", "\"radio\""), 12, MUFFLE_VEHICLE},
        {msg("\"12\"", "\"radio\""), 0, MUFFLE_VEHICLE},
        {msg("65536", "\"radio\""), 0, MUFFLE_VEHICLE},
        {msg("-65536", "\"radio\""), 0, MUFFLE_VEHICLE},
        {msg("65537", "\"radio\""), 1, MUFFLE_RADIO},
        {msg("-1", "\"radio\""), 65535, MUFFLE_RADIO},
        {msg(" \t\n12", "\"radio\""), 12, MUFFLE_RADIO},
        {R"({"type":"audioFilter","clientId" :12,"filter":"radio"})", 12, MUFFLE_VEHICLE},
        // The text ends at its first NUL.
        {std::string(R"({"type":"audioFilter","clientId":12)") + '\0' + R"(,"filter":"radio"})", 12,
         MUFFLE_VEHICLE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.text));
        audio_filter_init();
        // Comes after the init, which would clear it again. Slot 0 is set as well in the rows for
        // client 0, to show that a dropped ID does not write there.
        audio_filter_set_muffle(r.client, MUFFLE_VEHICLE);
        voice_process_message(r.text.c_str());
        EXPECT_EQ(audio_filter_get_muffle(r.client), r.expected);
    }
    // No session was active: the filter message needs none and calls nothing.
    EXPECT_TRUE(recorder::calls().empty());
}

// ---------------------------------------------------------------------------
// Whisper list

std::vector<anyID> ids(int first, int last) {
    // Both ends are included, so ids(1, 64) gives 64 IDs, exactly a full whisper list. A last
    // value below the first gives an empty vector.
    std::vector<anyID> out;
    for (int i = first; i <= last; ++i) out.push_back((anyID)i);
    return out;
}

std::vector<anyID> concat(std::vector<anyID> a, const std::vector<anyID> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `,"key":[...]` with the IDs of `list`.
std::string key_list(const char *key, const std::vector<anyID> &list) {
    // The result begins with a comma so that it can be passed to whisper() and chained:
    // key_list("add", {3, 5}) gives ,"add":[3,5]. An empty vector gives an empty list, not a
    // missing key.
    std::string s = std::string(",\"") + key + "\":[";
    for (size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + std::to_string(list[i]);
    return s + "]";
}

std::string add_list(const std::vector<anyID> &list) { return key_list("add", list); }

std::vector<anyID> reversed(std::vector<anyID> a) { return std::vector<anyID>(a.rbegin(), a.rend()); }

// Used to make messages much longer than the list can be: 64 IDs repeated 300 times are 19,200 IDs
// in one message.
std::vector<anyID> repeat(const std::vector<anyID> &a, int times) {
    std::vector<anyID> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), a.begin(), a.end());
    return out;
}

// Each row sets up a list, sends one update and checks the exact host calls, then asks for the
// list once more. The second look matters because what the host was sent and what the voice unit
// remembers are separate things, above all when getClientID fails and nothing is sent.
TEST_F(Voice, WhisperListUpdates) {
    struct Row {
        const char *what;
        std::vector<anyID> before;
        std::string lists; // the message's members after its type
        std::vector<anyID> after;
        bool sent;
        unsigned client_id_result;
    };
    // Adding appends and ignores IDs already listed; removing moves the last entry into the gap,
    // so the order changes. Removing 1 and 4 from {1, 2, 3, 4} gives {4, 2, 3} and then {3, 2}.
    // Adds run before removes wherever they stand in the text, so on a full list 100 is dropped
    // first and removing 1 then brings 64 to the front.
    const Row rows[] = {
        {"duplicates in one add list", {}, R"(,"add":[3,3,5])", {3, 5}, true, 0},
        {"added IDs go to the end", {7}, R"(,"add":[9,7,8])", {7, 9, 8}, true, 0},
        {"remove the first", {1, 2, 3}, R"(,"remove":[1])", {3, 2}, true, 0},
        {"remove from the middle", {1, 2, 3, 4}, R"(,"remove":[2])", {1, 4, 3}, true, 0},
        {"remove the last", {1, 2, 3}, R"(,"remove":[3])", {1, 2}, true, 0},
        {"remove one not present", {1, 2}, R"(,"remove":[9])", {1, 2}, true, 0},
        {"remove every entry", {1, 2}, R"(,"remove":[2,1])", {}, true, 0},
        {"add before remove", {}, R"(,"remove":[7],"add":[7,8])", {8}, true, 0},
        {"no list resends", {4, 9}, "", {4, 9}, true, 0},
        {"list ends at ]", {}, R"(,"add":[1,2, ],"x":[3])", {1, 2}, true, 0},
        {"blank list", {}, R"(,"add":[ ])", {}, true, 0},
        {"list of lists", {}, R"(,"add":[[1,2],[3]])", {1, 2}, true, 0},
        {"add value not a list", {1}, R"(,"add":7,"remove":[9])", {1}, true, 0},
        {"key without any [", {1}, R"(,"add":7)", {1}, true, 0},
        {"low 16 bits", {}, R"(,"add":[65537,70000])", {1, 4464}, true, 0},
        {"beyond 32 bits", {}, R"(,"add":[4294967301])", {5}, true, 0},
        {"sign dropped", {}, R"(,"add":[-5])", {5}, true, 0},
        {"quotes ignored", {}, R"(,"add":["12"])", {12}, true, 0},
        {"point and exponent split", {}, R"(,"add":[1.5,1e3])", {1, 5, 3}, true, 0},
        {"removed by low 16 bits", {1, 2}, R"(,"remove":[65537])", {2}, true, 0},
        // IDs whose low 16 bits are 0 name no client and are skipped.
        {"zero skipped", {}, R"(,"add":[0,7])", {7}, true, 0},
        {"65536 and 131072 skipped", {}, R"(,"add":[65536,7,131072,8])", {7, 8}, true, 0},
        {"removing zero", {1, 2}, R"(,"remove":[0,65536])", {1, 2}, true, 0},
        {"full list drops new", ids(1, 64), R"(,"add":[100])", ids(1, 64), true, 0},
        {"full list, present ID", ids(1, 64), R"(,"add":[5])", ids(1, 64), true, 0},
        {"full list, add then remove", ids(1, 64), R"(,"add":[100],"remove":[1])",
         concat({64}, ids(2, 63)), true, 0},
        {"cap at 64", {}, add_list(ids(1, 70)), ids(1, 64), true, 0},
        {"the same ID removed twice", {1, 2, 3}, R"(,"remove":[1,1])", {3, 2}, true, 0},
        {"remove the entry that moved", {1, 2, 3, 4}, R"(,"remove":[1,4])", {3, 2}, true, 0},
        {"remove all of a full list backwards", ids(1, 64), key_list("remove", reversed(ids(1, 64))), {}, true, 0},
        {"added, removed and not added again", {}, R"(,"add":[5,6,5],"remove":[5,5])", {6}, true, 0},
        // Far more IDs than the list holds: the same list as ID by ID.
        {"a long add list of IDs already listed", ids(1, 64), key_list("add", repeat(ids(1, 64), 300)), ids(1, 64),
         true, 0},
        {"a long remove list of IDs not listed", {1, 2}, key_list("remove", repeat(ids(3, 66), 300)), {1, 2}, true, 0},
        {"a long add list onto a full list, then removals", ids(1, 64),
         key_list("add", repeat(ids(65, 128), 300)) + key_list("remove", {64, 1, 63}), concat({62}, ids(2, 61)), true,
         0},
        {"getClientID fails", {1, 2}, R"(,"add":[3])", {1, 2}, false, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        start_session();
        // The starting list goes in through an ordinary add message, while the host still answers
        // normally. With an empty start no message is needed, since a new session begins with an
        // empty list.
        if (!r.before.empty()) whisper(add_list(r.before));
        HostAnswers a;
        a.get_client_id_result = r.client_id_result;
        recorder::set_answers(a);
        clear_calls();

        whisper(r.lists);
        if (r.sent) {
            // The pair must match exactly: the own client ID is asked for on every update and the
            // whole list is sent, even when the update changed nothing.
            EXPECT_EQ(described(recorder::calls()),
                      std::vector<std::string>({"getClientID(1)", whisper_call(r.after)}));
        } else {
            EXPECT_EQ(described(recorder::calls()), std::vector<std::string>({"getClientID(1)"}));
        }

        // The reset brings back a host that answers, and an update without lists resends what is
        // remembered. In the row where getClientID fails this must still be {1, 2}: an update that
        // could not be sent leaves no half-applied change behind.
        recorder::reset();
        whisper("");
        EXPECT_EQ(last_whisper_list(), whisper_call(r.after)) << "list afterwards";
        voice_shutdown();
    }
}

TEST_F(Voice, WhisperUpdateWithoutSessionCallsNothing) {
    whisper(R"(,"add":[3])");
    // A start that finds no connection sets no handler either.
    HostAnswers a;
    // An empty handler list means that the host has no connection, so voice_init finds nothing to
    // start a session on.
    a.handlers = {};
    recorder::set_answers(a);
    voice_init(&host());
    // Removes the calls of the failed start itself, so that any call left at the end can come from
    // the whisper message alone.
    clear_calls();
    whisper(R"(,"add":[3])");
    EXPECT_TRUE(recorder::calls().empty());
}

// A server thread that outlived a stop may handle a whisper update while
// the next run's thread handles another in the same session: each edits a
// copy of the list outside the lock, and neither may undo the other's.
TEST_F(Voice, WhisperUpdatesOnTwoThreadsLoseNoChange) {
    start_session();
    // Each update carries a long remove list of IDs never added, so that
    // the two threads' edits overlap.
    const std::string others = key_list("remove", repeat(ids(1000, 1063), 200));
    // Each thread adds its 32 IDs one message at a time, ten times over: 1 to 32 on one thread and
    // 33 to 64 on the other. Together they are exactly the 64 IDs the list can hold, so a missing
    // ID cannot be put down to the cap.
    auto adds = [&](int first) {
        for (int round = 0; round < 10; ++round)
            for (int id = first; id < first + 32; ++id) whisper(",\"add\":[" + std::to_string(id) + "]" + others);
    };
    {
        // The inner block bounds the life of this thread object. The list is read right after the
        // block, and the check needs the updates of both threads to be finished by then.
        qem_test::Thread late([&] { adds(1); });
        adds(33);
    }
    clear_calls();
    whisper("");
    const std::string last = last_whisper_list();
    for (int id = 1; id <= 64; ++id) {
        const std::string item = std::to_string(id);
        // An ID is looked for with the character before it and the comma after it, so that 3 is
        // not found inside 33. The bracket form covers the first entry and the space form those
        // that follow.
        EXPECT_TRUE(last.find("[" + item + ",") != std::string::npos || last.find(" " + item + ",") != std::string::npos)
            << "client " << id << " missing from " << last;
    }
}

TEST_F(Voice, WhisperUpdateDroppedWhenSessionEndsDuringGetClientID) {
    start_session();
    whisper(R"(,"add":[4])");
    HostAnswers a;
    // The host holds getClientID for 300 ms. That opens a window in which the update has begun but
    // has not yet sent its list, and the session is ended and restarted within it.
    a.block_index = QEM_TS3_INDEX(getClientID);
    a.block_ms = 300;
    recorder::set_answers(a);
    clear_calls();

    qem_test::Thread server([] { whisper(R"(,"add":[5])"); });
    // Waits until the other thread has really entered getClientID, for 2,000 tries of about a
    // millisecond at most. Ending the session earlier would test an update that finds no session,
    // which is another case.
    for (int i = 0; i < 2000 && recorder::calls_of(QEM_TS3_INDEX(getClientID)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    voice_shutdown();
    voice_init(&host());
    server.join();

    // The end's calls are made once, by the end itself or, when the update
    // still holds its session, by the update after it: before or after the
    // new start's calls. Nothing of the dropped update reaches the host.
    const std::vector<std::string> asked = {"getClientID(1)", "getClientID(1)"};
    const std::vector<std::string> end = {"requestClientSetWhisperList(1, 1, null, null, null)",
                                          "setClientVolumeModifier(1, 4, 0)"};
    const std::vector<std::string> start = {"getServerConnectionHandlerList", "freeMemory",
                                            "systemset3DSettings(1, 1, 1.5)"};
    auto joined = [](std::vector<std::string> first, const std::vector<std::string> &b,
                     const std::vector<std::string> &c) {
        first.insert(first.end(), b.begin(), b.end());
        first.insert(first.end(), c.begin(), c.end());
        return first;
    };
    // Two orders are accepted because it depends on timing which thread makes the calls of the
    // end. In both, the groups stay whole and no list with client 5 appears.
    const std::vector<std::string> got = described(recorder::calls());
    EXPECT_TRUE(got == joined(asked, end, start) || got == joined(asked, start, end))
        << ::testing::PrintToString(got);
    recorder::reset();
    whisper("");
    // The new session must begin empty: neither 4 from the ended session nor 5 from the dropped
    // update may be in its list.
    EXPECT_EQ(last_whisper_list(), whisper_call({}));
}

// ---------------------------------------------------------------------------
// Voice session

TEST_F(Voice, InitTakesTheFirstConnection) {
    HostAnswers a;
    a.handlers = {7, 3};
    recorder::set_answers(a);
    voice_init(&host());
    EXPECT_EQ(described(recorder::calls()),
              std::vector<std::string>({"getServerConnectionHandlerList", "freeMemory",
                                        "systemset3DSettings(7, 1, 1.5)"}));
    std::vector<HostCall> settings = recorder::calls_of(QEM_TS3_INDEX(systemset3DSettings));
    // An assertion that leaves the test, since the next lines read the first element and would go
    // out of bounds without it.
    ASSERT_EQ(settings.size(), 1u);
    // The two settings are compared by bits here, as the text of a described call need not show
    // every digit of a float.
    EXPECT_EQ(bits(settings[0].value[0]), bits(1.0f));
    EXPECT_EQ(bits(settings[0].value[1]), bits(1.5f));
    EXPECT_EQ(recorder::unfreed_lists(), 0);

    clear_calls();
    whisper(R"(,"add":[2])");
    EXPECT_EQ(described(recorder::calls()),
              std::vector<std::string>(
                  {"getClientID(7)", "requestClientSetWhisperList(7, 1, null, [2, 0], null)"}));
}

TEST_F(Voice, InitWithoutAUsableList) {
    struct Row {
        const char *what;
        unsigned result;
        bool null_list;
        std::vector<uint64> handlers;
        std::vector<std::string> calls;
    };
    // Whether freeMemory is expected depends on whether a list was handed out. A failed call or a
    // null pointer gives nothing to free, but an empty list is still the host's memory and has to
    // be returned.
    const Row rows[] = {
        {"list call fails", 1, false, {1}, {"getServerConnectionHandlerList"}},
        {"null list", 0, true, {1}, {"getServerConnectionHandlerList"}},
        {"empty list", 0, false, {}, {"getServerConnectionHandlerList", "freeMemory"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A session is started and ended first, so that there is an old connection that a failed
        // start could wrongly bring back. The checks after voice_init show that it does not.
        start_session();
        voice_shutdown();
        HostAnswers a;
        a.handler_list_result = r.result;
        a.handler_list_null = r.null_list;
        a.handlers = r.handlers;
        recorder::set_answers(a);
        clear_calls();

        voice_init(&host());
        EXPECT_EQ(described(recorder::calls()), r.calls);
        EXPECT_EQ(recorder::unfreed_lists(), 0);
        // No session: neither messages nor the session's end call the host.
        clear_calls();
        whisper(R"(,"add":[2])");
        voice_process_message(R"({"type":"positionUpdate","player":{"position":{"x":1}}})");
        voice_shutdown();
        EXPECT_TRUE(recorder::calls().empty()) << ::testing::PrintToString(described(recorder::calls()));
    }
}

// Differs from a failed start without a session: here connection 7 is still active when the list
// call fails. The old session is closed at the host first, then a new one starts on 7, as the
// final systemset3DSettings(7, ...) shows.
TEST_F(Voice, FailedListKeepsTheActiveConnection) {
    HostAnswers a;
    a.handlers = {7};
    recorder::set_answers(a);
    voice_init(&host());
    whisper(R"(,"add":[2])");
    a.handler_list_result = 1;
    recorder::set_answers(a);
    clear_calls();

    voice_init(&host());
    // There is no freeMemory among these calls, since the failed list call handed out nothing.
    // Client 2 gets its volume back because it was on the whisper list that ends.
    EXPECT_EQ(described(recorder::calls()),
              std::vector<std::string>({"getClientID(7)", "requestClientSetWhisperList(7, 1, null, null, null)",
                                        "setClientVolumeModifier(7, 2, 0)", "getServerConnectionHandlerList",
                                        "systemset3DSettings(7, 1, 1.5)"}));
    clear_calls();
    whisper("");
    // The connection is kept but the list is not: the restarted session sends null where the old
    // one had client 2.
    EXPECT_EQ(last_whisper_list(), "requestClientSetWhisperList(7, 1, null, null, null)");
}

// A start while a session is active ends that session at the host first, as
// a disconnection does: the host must not keep whispering to a list that the
// new session has forgotten.
TEST_F(Voice, SecondInitEndsTheActiveSessionFirst) {
    start_session();
    whisper(R"(,"add":[4,9])");
    HostAnswers a;
    // The new first connection is 2, so the connection number in each call tells which session it
    // belongs to: the calls with 1 close the old session and must come before the one with 2.
    a.handlers = {2, 1};
    recorder::set_answers(a);
    clear_calls();
    voice_init(&host());
    EXPECT_EQ(described(recorder::calls()),
              std::vector<std::string>({"getClientID(1)", "requestClientSetWhisperList(1, 1, null, null, null)",
                                        "setClientVolumeModifier(1, 4, 0)", "setClientVolumeModifier(1, 9, 0)",
                                        "getServerConnectionHandlerList", "freeMemory",
                                        "systemset3DSettings(2, 1, 1.5)"}));
    clear_calls();
    whisper("");
    EXPECT_EQ(last_whisper_list(), "requestClientSetWhisperList(2, 1, null, null, null)");
}


TEST_F(Voice, ShutdownClearsTheWhisperList) {
    struct Row {
        const char *what;
        unsigned client_id_result;
        std::vector<std::string> calls;
    };
    // Without the own client ID the list cannot be cleared at the host, but the volumes of the
    // listed clients do not depend on it and are put back in both rows.
    const Row rows[] = {
        {"own ID known", 0,
         {"getClientID(1)", "requestClientSetWhisperList(1, 1, null, null, null)",
          "setClientVolumeModifier(1, 4, 0)", "setClientVolumeModifier(1, 9, 0)"}},
        {"getClientID fails", 1,
         {"getClientID(1)", "setClientVolumeModifier(1, 4, 0)", "setClientVolumeModifier(1, 9, 0)"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        start_session();
        whisper(R"(,"add":[4,9])");
        HostAnswers a;
        a.get_client_id_result = r.client_id_result;
        recorder::set_answers(a);
        clear_calls();

        voice_shutdown();
        EXPECT_EQ(described(recorder::calls()), r.calls);
        // Checks the exact value handed over, so that -0 or a tiny remainder is not hidden by the
        // rounding of the text.
        for (const HostCall &c : recorder::calls_of(QEM_TS3_INDEX(setClientVolumeModifier)))
            EXPECT_EQ(bits(c.value[0]), bits(0.0f));
        // The first shutdown used up the session. A second one must not repeat the calls, and a
        // message after it must not reach the host.
        clear_calls();
        voice_shutdown();
        whisper(R"(,"add":[2])");
        EXPECT_TRUE(recorder::calls().empty());
    }
}

// The end of a game client's connection: one that said hello leaves no
// whisper list, nobody above -40 dB and no filter it set; one that never
// said hello leaves everything as it was.
TEST_F(Voice, ConnectionEndUndoesWhatAHelloClientSet) {
    const std::string hello = R"({"type":"hello","protocol":1})";
    // Client 5 near (-10 dB), 6 far (-40 dB), 7 behind a wall (muffled, -40 dB).
    const std::string update =
        R"({"type":"positionUpdate","player":{"position":{"x":0,"y":0,"z":0},"isInVehicle":false},"voiceRange":15,)"
        R"("nearbyPlayers":[{"tsClientId":5,"x":7.5,"y":0,"z":0,"distance":7.5,"muffled":false,"isInVehicle":false},)"
        R"({"tsClientId":6,"x":30,"y":0,"z":0,"distance":30,"muffled":false,"isInVehicle":false},)"
        R"({"tsClientId":7,"x":1,"y":0,"z":0,"distance":14,"muffled":true,"isInVehicle":false}]})";
    const std::string radio9 = R"({"type":"audioFilter","clientId":9,"filter":"radio"})";
    const std::string whisper4 = R"({"type":"whisperUpdate","add":[4],"remove":[]})";
    // Client 5 back out of reach before the end: nothing to undo for it.
    const std::string away =
        R"({"type":"positionUpdate","player":{"position":{"x":0,"y":0,"z":0},"isInVehicle":false},"voiceRange":15,)"
        R"("nearbyPlayers":[{"tsClientId":5,"x":99,"y":0,"z":0,"distance":99,"muffled":false,"isInVehicle":false}]})";
    struct Row {
        const char *what;
        std::vector<std::string> messages;
        bool new_session; // the session restarted before the end
        std::vector<std::string> calls;
        std::vector<anyID> filtered_after;
    };
    // Just client 5 gets a volume call: at 7.5 of 15 it stood at -10 dB, whereas 6 and 7 were
    // already at -40 and need nothing. A hello that comes after the other messages counts for them
    // too. Where no whisper list was set, the own ID is still asked for but no empty list is sent.
    const Row rows[] = {
        {"no hello", {update, radio9, whisper4}, false, {}, {7, 9}},
        {"hello first", {hello, update, radio9, whisper4}, false,
         {"getClientID(1)", whisper_call({}), "setClientVolumeModifier(1, 5, -40)"}, {}},
        {"hello after the messages", {update, radio9, whisper4, hello}, false,
         {"getClientID(1)", whisper_call({}), "setClientVolumeModifier(1, 5, -40)"}, {}},
        {"no whisper list, a client gone out of reach", {hello, update, away}, false, {"getClientID(1)"}, {}},
        // The page's volumes of the session before a restart on the same connection.
        {"volumes of an ended session", {hello, update, radio9}, true,
         {"getClientID(1)", "setClientVolumeModifier(1, 5, -40)"}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        start_session();
        for (const std::string &m : r.messages) voice_process_message(m.c_str());
        // Starting again ends the first session and opens another on the same connection, so the
        // volumes to undo were set by a session that no longer exists.
        if (r.new_session) voice_init(&host());
        clear_calls();
        // The second argument is 1 while the server goes on running and 0 while it stops. With 1
        // the undoing has to happen in this call.
        voice_connection_ended(0, 1);
        EXPECT_EQ(described(recorder::calls()), r.calls);
        std::vector<anyID> filtered;
        // Clients 7 and 9 are the ones given a filter, by the position update and by the radio
        // message; 5 and 6 are looked at to show that they have none.
        for (anyID c : {anyID{5}, anyID{6}, anyID{7}, anyID{9}})
            if (audio_filter_get_muffle(c) != MUFFLE_NONE) filtered.push_back(c);
        EXPECT_EQ(filtered, r.filtered_after);
        // What it set is forgotten: a second end, and the end of a later
        // connection that says hello, undo nothing more.
        clear_calls();
        voice_connection_ended(0, 1);
        voice_process_message(hello.c_str());
        voice_connection_ended(0, 1);
        EXPECT_TRUE(recorder::calls_of(QEM_TS3_INDEX(setClientVolumeModifier)).empty());
        voice_shutdown();
        audio_filter_init();
    }
    // While the server stops, the end leaves the undoing to the unload.
    start_session();
    for (const std::string &m : {hello, update, radio9, whisper4}) voice_process_message(m.c_str());
    clear_calls();
    voice_connection_ended(0, 0);
    EXPECT_TRUE(recorder::calls().empty());
    EXPECT_EQ(audio_filter_get_muffle(9), MUFFLE_RADIO);
}

// ---------------------------------------------------------------------------
// Positional update

struct Expect {
    // One expected host call of a position update. The index decides which fields count: the
    // listener call uses both vectors, a placement uses the client and the first vector, and a
    // volume call uses the client and the value. Unused fields stay zero and are not compared.
    int index;
    anyID client;
    TS3_VECTOR vec[2];
    float value;
};

// The up vector is not a parameter because same_call() and describe_expect() fix it at (0, 1, 0).
Expect listener(TS3_VECTOR position, TS3_VECTOR forward) {
    return {QEM_TS3_INDEX(systemset3DListenerAttributes), 0, {position, forward}, 0};
}
Expect place(anyID client, TS3_VECTOR position) {
    return {QEM_TS3_INDEX(channelset3DAttributes), client, {position, {}}, 0};
}
Expect volume(anyID client, float v) { return {QEM_TS3_INDEX(setClientVolumeModifier), client, {}, v}; }

// Compares the bytes of all coordinates at once, so a -0 where 0 is expected counts as a
// difference.
bool same_vector(const TS3_VECTOR &a, const TS3_VECTOR &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The connection must be 1, which is the one start_session() gives. An index outside the three
// calls of a position update never matches, so an unexpected host call fails its row.
bool same_call(const HostCall &got, const Expect &e) {
    if (got.index != e.index || got.handler != 1) return false;
    switch (e.index) {
    case QEM_TS3_INDEX(systemset3DListenerAttributes):
        return same_vector(got.vec[0], e.vec[0]) && same_vector(got.vec[1], e.vec[1]) &&
               same_vector(got.vec[2], TS3_VECTOR{0.0f, 1.0f, 0.0f});
    case QEM_TS3_INDEX(channelset3DAttributes):
        return got.client == e.client && same_vector(got.vec[0], e.vec[0]);
    case QEM_TS3_INDEX(setClientVolumeModifier):
        return got.client == e.client && bits(got.value[0]) == bits(e.value);
    default: return false;
    }
}

// Fills a HostCall with the expected values so that the wanted calls print in the same form as the
// recorded ones. It serves the failure message; the comparison itself is made by same_call().
std::string describe_expect(const Expect &e) {
    HostCall c;
    c.index = e.index;
    c.handler = 1;
    c.client = e.client;
    c.vec[0] = e.vec[0];
    c.vec[1] = e.vec[1];
    c.vec[2] = TS3_VECTOR{0.0f, 1.0f, 0.0f};
    c.value[0] = e.value;
    return c.describe();
}

// The numbers all differ, so a wrong axis shows at once. The message's y and z change places for
// the host: position (1, 2, 3) becomes (1, 3, 2) and direction (0.5, -1, 0.25) becomes (0.5, 0.25,
// -1), as kListener expects.
const char *const kPlayer =
    R"("player":{"position":{"x":1,"y":2,"z":3},"direction":{"x":0.5,"y":-1,"z":0.25}})";
const Expect kListener = listener({1, 3, 2}, {0.5f, 0.25f, -1});

// The parts are joined as raw text: the player member, then the members in `more`, then the list
// elements. Rows can thus leave out voiceRange, close the list early or add members after it,
// which a JSON writer would not allow.
std::string position_message(const std::string &players, const std::string &more = R"("voiceRange":15)",
                             const char *player = kPlayer) {
    return std::string(R"({"type":"positionUpdate",)") + player + "," + more + R"(,"nearbyPlayers":[)" +
           players + "]}";
}

// {"tsClientId":ID,"distance":0,"pad":"xxx"} of exactly `length` bytes.
std::string padded_player(int id, size_t length) {
    // The padding fills what remains after the head and the two closing characters. For ID 7 the
    // head has 36 characters, so a length of 40 gets 2 of padding. The length must be at least the
    // head plus 2, since the subtraction is unsigned and would wrap round.
    std::string head = "{\"tsClientId\":" + std::to_string(id) + ",\"distance\":0,\"pad\":\"";
    return head + std::string(length - head.size() - 2, 'x') + "\"}";
}

// The channel back to the game, as the voice unit writes to it: what each
// call got, in order, and whether the connection has asked.
struct RecordingChannel {
    // The channel is a table of plain function pointers with no context argument, so the record
    // has to live in statics that static functions can reach. It therefore outlasts a test and
    // must be emptied before use.
    static std::vector<std::string> &sent() {
        static std::vector<std::string> s;
        return s;
    }
    static std::atomic<bool> &asked() {
        static std::atomic<bool> a{false};
        return a;
    }
    // Takes the text by its length and does not look for a terminating NUL, so a wrong length from
    // the voice unit changes the recorded string and fails the comparison.
    static int note(const char *what, const char *text, int length) {
        sent().push_back(std::string(what) + " " + std::string(text, (size_t)length));
        return 0;
    }
    // Sets the flag before recording. From here on is_subscribed() answers 1, which is what lets
    // the voice unit post its states and events.
    static int subscribe(const char *state, int length) {
        asked() = true;
        return note("subscribe", state, length);
    }
    static int is_subscribed(void) { return asked() ? 1 : 0; }
    static int post_state(const char *text, int length) { return note("state", text, length); }
    static int post_event(const char *text, int length) { return note("event", text, length); }
};

// Writes the state message character for character, with the members in their fixed order. Without
// a session the expected client ID is 0, so callers pass false and 0 together.
std::string state_text(bool session, anyID own) {
    return std::string("{\"type\":\"state\",\"plugin\":\"QEM Voice\",\"version\":\"") + QEM_PLUGIN_VERSION +
           "\",\"protocol\":1,\"session\":" + (session ? "true" : "false") +
           ",\"clientId\":" + std::to_string(own) + "}";
}

// Nothing goes out before hello; hello subscribes with the state; talk
// changes on the session's connection become talking events; a session's
// start and end post the state.
TEST_F(Voice, TheChannelBackToTheGame) {
    // Static, so that the table is still there as long as the voice unit may use it, which is
    // until voice_set_channel(nullptr) at the end of the test.
    static const VoiceGameChannel channel = {RecordingChannel::subscribe, RecordingChannel::is_subscribed,
                                             RecordingChannel::post_state, RecordingChannel::post_event};
    RecordingChannel::sent().clear();
    RecordingChannel::asked() = false;
    voice_set_channel(&channel);
    start_session();
    voice_talk_status(1, TS3_STATUS_TALKING, 0, 7);
    voice_process_message(R"({"type":"positionUpdate","player":{"position":{"x":1}}})");
    EXPECT_TRUE(RecordingChannel::sent().empty()) << "sent before hello";
    // A state text would need the own client ID. With nobody subscribed there is no reader for it,
    // so not even that question may go to the host.
    EXPECT_TRUE(recorder::calls_of(QEM_TS3_INDEX(getClientID)).empty()) << "asked the host for nobody";

    const std::string talking7 = R"(event {"type":"talking","clientId":7,"talking":true,"whisper":false})";
    // These rows are steps and not separate cases: each one runs in the state the last one left.
    // The talk event after the shutdown must stay silent because no session is active, and the
    // start that follows makes the state true again. Do not reorder them.
    const struct {
        const char *what;
        void (*act)();
        std::vector<std::string> sent;
    } rows[] = {
        {"hello", [] { voice_process_message(R"({"type":"hello","protocol":9})"); },
         {"subscribe " + state_text(true, 1)}},
        {"talking", [] { voice_talk_status(1, TS3_STATUS_TALKING, 0, 7); }, {talking7}},
        {"a whisper, not talking while disabled",
         [] { voice_talk_status(1, TS3_STATUS_TALKING_WHILE_DISABLED, 1, 8); },
         {R"(event {"type":"talking","clientId":8,"talking":false,"whisper":true})"}},
        {"another connection", [] { voice_talk_status(2, TS3_STATUS_TALKING, 0, 7); }, {}},
        {"another status", [] { voice_talk_status(1, 3, 0, 7); }, {}},
        {"the session ends", [] { voice_shutdown(); }, {"state " + state_text(false, 0)}},
        {"talking without a session", [] { voice_talk_status(1, TS3_STATUS_TALKING, 0, 7); }, {}},
        {"a session starts", [] { voice_init(&host()); }, {"state " + state_text(true, 1)}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared before each step, so a row lists what its own step sent and nothing from earlier
        // ones.
        RecordingChannel::sent().clear();
        r.act();
        EXPECT_EQ(RecordingChannel::sent(), r.sent);
    }
    // Takes the channel away before the fixture's shutdown ends the session, which would otherwise
    // post another state into the recorder's static list.
    voice_set_channel(nullptr);
}

TEST_F(Voice, PositionUpdateCalls) {
    struct Row {
        const char *what;
        std::string text;
        std::vector<Expect> calls;
        std::vector<std::pair<anyID, MuffleLevel>> levels; // each at MUFFLE_RADIO before
    };
    // The expected volume is -40 * (distance / range)^2 dB, less 15 when muffled, and never below
    // -40. With range 15, distance 12 gives -40 * 0.64 = -25.6, and muffled -40.6, which is held
    // at -40. A range that is missing, quoted, 0 or negative counts as 15. A NaN range or distance
    // gives 0 dB, or -15 when muffled.
    const Row rows[] = {
        {"axis swap, one player",
         position_message(R"({"tsClientId":5,"x":4,"y":5,"z":6,"distance":7.5,"muffled":false})"),
         {kListener, place(5, {4, 6, 5}), volume(5, -10.0f)},
         {{5, MUFFLE_NONE}}},
        {"players in text order",
         position_message(R"({"tsClientId":6,"distance":3},{"tsClientId":5,"distance":1})"),
         {kListener, place(6, {0, 0, 0}), volume(6, -1.60000014f), place(5, {0, 0, 0}),
          volume(5, -0.177777797f)},
         {{5, MUFFLE_NONE}, {6, MUFFLE_NONE}}},
        {"no player", R"({"type":"positionUpdate","nearbyPlayers":[{"tsClientId":5}]})", {}, {{5, MUFFLE_RADIO}}},
        {"no position after player",
         R"({"type":"positionUpdate","position":{"x":1},"player":{"direction":{"x":1}},"nearbyPlayers":[{"tsClientId":5}]})",
         {},
         {{5, MUFFLE_RADIO}}},
        {"no direction",
         position_message(R"({"tsClientId":5})", R"("voiceRange":15)",
                          R"("player":{"position":{"x":1,"y":2,"z":3}})"),
         {listener({1, 3, 2}, {0, 0, 1}), place(5, {0, 0, 0}), volume(5, 0.0f)},
         {{5, MUFFLE_NONE}}},
        {"direction ahead of position",
         position_message(R"({"tsClientId":5})", R"("voiceRange":15)",
                          R"("player":{"direction":{"x":0.5,"y":-1,"z":0.25},"position":{"x":1,"y":2,"z":3}})"),
         {kListener, place(5, {0, 0, 0}), volume(5, 0.0f)},
         {{5, MUFFLE_NONE}}},
        {"no nearbyPlayers", std::string(R"({"type":"positionUpdate",)") + kPlayer + "}", {kListener}, {}},
        {"no [ after nearbyPlayers",
         std::string(R"({"type":"positionUpdate",)") + kPlayer + R"(,"nearbyPlayers":null})", {kListener}, {}},
        {"[ ends the text", std::string(R"({"type":"positionUpdate",)") + kPlayer + R"(,"nearbyPlayers":[)",
         {kListener},
         {}},
        {"element without }",
         std::string(R"({"type":"positionUpdate",)") + kPlayer + R"(,"nearbyPlayers":[{"tsClientId":5)",
         {kListener},
         {{5, MUFFLE_RADIO}}},
        {"} ends the text",
         std::string(R"({"type":"positionUpdate",)") + kPlayer + R"(,"nearbyPlayers":[{"tsClientId":5})",
         {kListener, place(5, {0, 0, 0}), volume(5, 0.0f)},
         {{5, MUFFLE_NONE}}},
        {"1023-byte element handled, 1024 skipped",
         position_message(padded_player(5, 1023) + "," + padded_player(6, 1024) + "," + padded_player(7, 40)),
         {kListener, place(5, {0, 0, 0}), volume(5, 0.0f), place(7, {0, 0, 0}), volume(7, 0.0f)},
         {{5, MUFFLE_NONE}, {6, MUFFLE_RADIO}, {7, MUFFLE_NONE}}},
        {"tsClientId low 16 bits",
         position_message(R"({"tsClientId":65536},{"tsClientId":65537},{"x":1},{"tsClientId":"7"},)"
                          R"({"tsClientId":-1})"),
         {kListener, place(1, {0, 0, 0}), volume(1, 0.0f), place(65535, {0, 0, 0}), volume(65535, 0.0f)},
         {{0, MUFFLE_RADIO}, {1, MUFFLE_NONE}, {7, MUFFLE_RADIO}, {65535, MUFFLE_NONE}}},
        {"keys of an element come from its copy",
         position_message(R"({"tsClientId":5,"muffled":false},{"tsClientId":6,"distance":7.5,"x":9,"muffled":true})"),
         {kListener, place(5, {0, 0, 0}), volume(5, 0.0f), place(6, {9, 0, 0}), volume(6, -25.0f)},
         {{5, MUFFLE_NONE}, {6, MUFFLE_MUFFLED}}},
        {"element ends at its first }",
         position_message(R"({"tsClientId":5,"pos":{"x":1,"y":2,"z":3},"distance":7.5})"),
         {kListener, place(5, {1, 3, 2}), volume(5, 0.0f)},
         {{5, MUFFLE_NONE}}},
        {"object after the list",
         position_message(R"({"tsClientId":5,"distance":7.5}],"extra":{"tsClientId":6,"distance":15})"),
         {kListener, place(5, {0, 0, 0}), volume(5, -10.0f), place(6, {0, 0, 0}), volume(6, -40.0f)},
         {{5, MUFFLE_NONE}, {6, MUFFLE_NONE}}},
        {"voiceRange missing",
         position_message(R"({"tsClientId":5,"distance":7.5})", R"("v":1)"),
         {kListener, place(5, {0, 0, 0}), volume(5, -10.0f)},
         {}},
        {"voiceRange 0", position_message(R"({"tsClientId":5,"distance":7.5})", R"("voiceRange":0)"),
         {kListener, place(5, {0, 0, 0}), volume(5, -10.0f)},
         {}},
        {"voiceRange negative", position_message(R"({"tsClientId":5,"distance":7.5})", R"("voiceRange":-3)"),
         {kListener, place(5, {0, 0, 0}), volume(5, -10.0f)},
         {}},
        {"voiceRange quoted", position_message(R"({"tsClientId":5,"distance":7.5})", R"("voiceRange":"30")"),
         {kListener, place(5, {0, 0, 0}), volume(5, -10.0f)},
         {}},
        {"voiceRange 30", position_message(R"({"tsClientId":5,"distance":15})", R"("voiceRange":30)"),
         {kListener, place(5, {0, 0, 0}), volume(5, -10.0f)},
         {}},
        {"voiceRange first anywhere",
         position_message(R"({"tsClientId":5,"voiceRange":30,"distance":15},{"tsClientId":6,"distance":15})",
                          R"("v":1)"),
         {kListener, place(5, {0, 0, 0}), volume(5, -10.0f), place(6, {0, 0, 0}), volume(6, -10.0f)},
         {}},
        {"voiceRange NaN",
         position_message(R"({"tsClientId":5,"distance":7.5},{"tsClientId":6,"distance":7.5,"muffled":true},)"
                          R"({"tsClientId":7,"distance":3,"muffled":true})",
                          R"("voiceRange":nan)"),
         {kListener, place(5, {0, 0, 0}), volume(5, 0.0f), place(6, {0, 0, 0}), volume(6, -15.0f),
          place(7, {0, 0, 0}), volume(7, -15.0f)},
         {}},
        {"distance missing, 0, negative, NaN",
         position_message(R"({"tsClientId":1},{"tsClientId":2,"distance":0},{"tsClientId":3,"distance":-1},)"
                          R"({"tsClientId":4,"distance":nan})"),
         {kListener, place(1, {0, 0, 0}), volume(1, 0.0f), place(2, {0, 0, 0}), volume(2, 0.0f),
          place(3, {0, 0, 0}), volume(3, 0.0f), place(4, {0, 0, 0}), volume(4, 0.0f)},
         {}},
        {"distance missing, 0, negative, NaN, muffled",
         position_message(R"({"tsClientId":1,"muffled":true},{"tsClientId":2,"distance":0,"muffled":true},)"
                          R"({"tsClientId":3,"distance":-1,"muffled":true},{"tsClientId":4,"distance":nan,"muffled":true})"),
         {kListener, place(1, {0, 0, 0}), volume(1, -15.0f), place(2, {0, 0, 0}), volume(2, -15.0f),
          place(3, {0, 0, 0}), volume(3, -15.0f), place(4, {0, 0, 0}), volume(4, -15.0f)},
         {}},
        {"volume law",
         position_message(R"({"tsClientId":1,"distance":12},{"tsClientId":2,"distance":12,"muffled":true},)"
                          R"({"tsClientId":3,"distance":15},{"tsClientId":4,"distance":30},)"
                          R"({"tsClientId":5,"distance":14.9},{"tsClientId":6,"distance":7.5,"muffled":true})"),
         {kListener, place(1, {0, 0, 0}), volume(1, -25.6000023f), place(2, {0, 0, 0}), volume(2, -40.0f),
          place(3, {0, 0, 0}), volume(3, -40.0f), place(4, {0, 0, 0}), volume(4, -40.0f),
          place(5, {0, 0, 0}), volume(5, -39.468441f), place(6, {0, 0, 0}), volume(6, -25.0f)},
         {}},
        // An infinite distance over an infinite range is the lowest volume,
        // not a NaN handed to the host.
        {"infinite distance and range",
         position_message(R"({"tsClientId":1,"distance":1e999},{"tsClientId":2,"distance":1e999,"muffled":true})",
                          R"("voiceRange":1e999)"),
         {kListener, place(1, {0, 0, 0}), volume(1, -40.0f), place(2, {0, 0, 0}), volume(2, -40.0f)},
         {}},
        {"infinite distance", position_message(R"({"tsClientId":1,"distance":1e999})"),
         {kListener, place(1, {0, 0, 0}), volume(1, -40.0f)},
         {}},
        {"vehicle, local player in a vehicle",
         position_message(R"({"tsClientId":1,"muffled":false,"isInVehicle":true},)"
                          R"({"tsClientId":2,"muffled":true,"isInVehicle":false},)"
                          R"({"tsClientId":3,"muffled":true,"isInVehicle":true},{"tsClientId":4,"muffled":true})",
                          R"("isInVehicle":true,"voiceRange":15)"),
         {kListener, place(1, {0, 0, 0}), volume(1, 0.0f), place(2, {0, 0, 0}), volume(2, -15.0f),
          place(3, {0, 0, 0}), volume(3, -15.0f), place(4, {0, 0, 0}), volume(4, -15.0f)},
         {{1, MUFFLE_NONE}, {2, MUFFLE_MUFFLED}, {3, MUFFLE_VEHICLE}, {4, MUFFLE_MUFFLED}}},
        {"vehicle, local player on foot",
         position_message(R"({"tsClientId":3,"muffled":true,"isInVehicle":true})",
                          R"("isInVehicle":false,"voiceRange":15)"),
         {kListener, place(3, {0, 0, 0}), volume(3, -15.0f)},
         {{3, MUFFLE_MUFFLED}}},
        {"local flag from the first listed player",
         position_message(R"({"tsClientId":1,"muffled":false,"isInVehicle":true},)"
                          R"({"tsClientId":2,"muffled":true,"isInVehicle":true})"),
         {kListener, place(1, {0, 0, 0}), volume(1, 0.0f), place(2, {0, 0, 0}), volume(2, -15.0f)},
         {{1, MUFFLE_NONE}, {2, MUFFLE_VEHICLE}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        audio_filter_init();
        // MUFFLE_RADIO is a level that a position update does not set in any row: the results are
        // NONE, MUFFLED or VEHICLE. A client still at RADIO was therefore skipped, as with an
        // element of 1,024 bytes or a client ID whose low 16 bits are 0.
        for (const auto &l : r.levels) audio_filter_set_muffle(l.first, MUFFLE_RADIO);
        start_session();

        voice_process_message(r.text.c_str());

        std::vector<HostCall> got = recorder::calls();
        // The sizes are compared first, and the loop stops at the first difference, so no index
        // runs past the shorter list.
        bool same = got.size() == r.calls.size();
        for (size_t i = 0; same && i < got.size(); ++i) same = same_call(got[i], r.calls[i]);
        std::vector<std::string> wanted;
        for (const Expect &e : r.calls) wanted.push_back(describe_expect(e));
        EXPECT_TRUE(same) << "got " << ::testing::PrintToString(described(got)) << "\nwanted "
                          << ::testing::PrintToString(wanted);
        // VEHICLE needs three things at once: the player muffled, in a vehicle, and the local
        // player in one too. If either vehicle flag is missing the level is MUFFLED, and an
        // unmuffled player is set back to NONE whatever the flags say.
        for (const auto &l : r.levels) EXPECT_EQ(audio_filter_get_muffle(l.first), l.second) << "client " << l.first;
        voice_shutdown();
    }
}

// The message is sent twice, before any session of this test and after one has ended. The filter
// level must stay as well, so the whole message is ignored and not just its host calls.
TEST_F(Voice, PositionUpdateWithoutSessionCallsNothing) {
    audio_filter_set_muffle(5, MUFFLE_RADIO);
    const std::string text = position_message(R"({"tsClientId":5,"distance":7.5})");
    voice_process_message(text.c_str());
    start_session();
    voice_shutdown();
    recorder::reset();
    voice_process_message(text.c_str());
    EXPECT_TRUE(recorder::calls().empty());
    EXPECT_EQ(audio_filter_get_muffle(5), MUFFLE_RADIO);
}

// Numbers are read as the C library's strtod reads them in the "C" locale,
// narrowed to float, bit for bit: the forms near the limits of an exact
// conversion (2^53, 10^22, 19 digits) and a seeded sweep of decimal forms.
TEST(VoiceScanners, FloatsMatchTheLibraryBitForBit) {
    std::vector<std::string> numbers = {
        "0", "-0", "0.0", "-0.0e5", ".5", "5.", "-.5", "+7.25", "007.5", "0.1", "0.3", "1e22", "1e23",
        "1e-22", "1e-23", "9007199254740992", "9007199254740993", "9007199254740995", "1234567890123456789",
        "12345678901234567890", "0.000000000000000000001", "00000.00001", "1.5e", "1.5e+", "1.5e-", "2e+3",
        "2E-3", "3.4028234e38", "3.4028236e38", "1e39", "1e-45", "1e-46", "1.4e-45", "7e-46", "1e400",
        "-1e400", "1e-400", "0x1p3", "inf", "-Infinity", "nan", "1.0000000596046448", "16777217",
        "33554435", "0.1e1", "100e-2", "4.9e-324", "2.2250738585072014e-308", "123.456e-7", "1e00005"};
    uint32_t r = 12345;
    auto next = [&r] {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return r;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string n;
        if (next() % 4 == 0) n += '-';
        // Up to 11 digits on each side of the point. The condition in the fraction loop adds a
        // digit when both counts are 0, since a lone point would not be a number.
        const int whole = static_cast<int>(next() % 12), fraction = static_cast<int>(next() % 12);
        for (int d = 0; d < whole; ++d) n += static_cast<char>('0' + next() % 10);
        if (fraction > 0 || whole == 0) {
            n += '.';
            for (int d = 0; d < fraction || (whole == 0 && d == 0); ++d) n += static_cast<char>('0' + next() % 10);
        }
        // A third of the numbers get an exponent from -30 to 30: the remainder is 0 to 60, and 30
        // is taken off.
        if (next() % 3 == 0) n += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
        numbers.push_back(n);
    }
    for (const std::string &n : numbers) {
        const std::string text = "{\"v\":" + n + "}";
        // strtod follows the process's locale, so this reference needs one with a decimal point.
        // It reads a double and then narrows, as the scanner does; strtof would round once and
        // could differ in the last bit.
        const float expected = static_cast<float>(std::strtod(n.c_str(), nullptr));
        const float got = json_get_float(text.c_str(), "v");
        // Only a NaN is unequal to itself. The bits of a NaN are not compared, as its payload is
        // not part of the promise.
        if (expected != expected) {
            EXPECT_NE(got, got) << n;
        } else {
            EXPECT_EQ(bits(got), bits(expected)) << n;
        }
    }
}

// The voice client may set a locale with a decimal comma for the whole
// process; numbers in messages keep their decimal point.
TEST_F(Voice, DecimalCommaLocale) {
    // Copied into a string because the pointer from setlocale may refer to storage that the next
    // setlocale call overwrites, and the name is needed again below.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    // The glibc name, then the Windows C runtime's.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "German_Germany.1252") == nullptr)
        GTEST_SKIP() << "locale de_DE.UTF-8 missing (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
    // Shows that the locale really took effect: with a decimal comma the library stops at the
    // point and returns 7. Without this check the test could pass in a locale that changes
    // nothing.
    double library = std::strtod("7.5", nullptr);
    float point = json_get_float(R"({"d":7.5})", "d");
    float comma = json_get_float(R"({"d":7,5})", "d");
    start_session();
    const std::string text = position_message(R"({"tsClientId":5,"distance":7.5})", R"("voiceRange":15.0)");
    voice_process_message(text.c_str());
    // The old locale comes back before the first check, so that an assertion that leaves the test
    // cannot leave the decimal comma set for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());

    EXPECT_EQ(library, 7.0) << "the locale does not read a decimal comma";
    EXPECT_EQ(bits(point), bits(7.5f));
    EXPECT_EQ(bits(comma), bits(7.0f));
    std::vector<HostCall> volumes = recorder::calls_of(QEM_TS3_INDEX(setClientVolumeModifier));
    ASSERT_EQ(volumes.size(), 1u);
    // -10 dB comes out just when the distance is read as 7.5. Stopping at the point would give 7,
    // and with it -40 * (7 / 15)^2, about -8.7 dB.
    EXPECT_EQ(bits(volumes[0].value[0]), bits(-10.0f));
}

// The last volume the host got for each of `clients`, "unset" for none.
std::vector<std::string> last_volumes(const std::vector<anyID> &clients) {
    std::vector<std::string> out;
    for (anyID c : clients) {
        std::string v = "unset";
        // Goes through all volume calls in order and lets later ones overwrite earlier ones, so
        // the last one wins. The value is rounded to hundredths of a decibel: -0.7111 becomes -71,
        // which keeps the expected strings short and free of float noise.
        for (const HostCall &call : recorder::calls_of(QEM_TS3_INDEX(setClientVolumeModifier)))
            if (call.client == c) v = std::to_string(c) + ": " + std::to_string((int)std::lround(call.value[0] * 100));
        out.push_back(v == "unset" ? std::to_string(c) + ": unset" : v);
    }
    return out;
}

// After a restart of the session on the same connection and the page's end,
// or at the unload, nobody a page that said hello raised stays above -40 dB:
// not the near player (-0.71 dB) nor the one at -16.6 dB of the session
// before the restart, nor the whispered client that the session's end put
// back to the host's volume. A client the page never set is not touched,
// and a page that never said hello leaves all as it was.
TEST_F(Voice, NothingAPageRaisedOutlivesItAcrossSessionsAndTheUnload) {
    const std::string hello = R"({"type":"hello","protocol":1})";
    // 5 at 2 m (-0.71 dB), 6 at 9.66 m (-16.6 dB), 7 out of reach.
    const std::string update = position_message(
        R"({"tsClientId":5,"distance":2},{"tsClientId":6,"distance":9.66},{"tsClientId":7,"distance":40})");
    const std::string whisper4 = R"({"type":"whisperUpdate","add":[4]})";
    const std::string radio9 = R"({"type":"audioFilter","clientId":9,"filter":"radio"})";
    // The three ways a page's volumes can outlive the session that set them. Two restarts in a row
    // show that the memory of what to undo survives more than one change of session.
    enum End { RESTART_THEN_END, TWO_RESTARTS_THEN_END, UNLOAD };
    struct Row {
        const char *what;
        bool hello;
        End end;
        std::vector<std::string> last; // clients 4, 5, 6, 7, 8 at the end (dB x 100)
        MuffleLevel filter9;
    };
    // With range 15, client 5 at 2 gets -40 * (2 / 15)^2 = -0.71 dB and client 6 at 9.66 gets
    // -16.59 dB. Client 4 is set to 0 dB when the session that whispered to it ends, which is
    // louder than -40 and so must be undone too. Client 8 appears in no message and must have no
    // call at all.
    const Row rows[] = {
        {"restart, then the page ends", true, RESTART_THEN_END,
         {"4: -4000", "5: -4000", "6: -4000", "7: -4000", "8: unset"}, MUFFLE_NONE},
        {"two restarts, then the page ends", true, TWO_RESTARTS_THEN_END,
         {"4: -4000", "5: -4000", "6: -4000", "7: -4000", "8: unset"}, MUFFLE_NONE},
        {"unload while the page is connected", true, UNLOAD,
         {"4: -4000", "5: -4000", "6: -4000", "7: -4000", "8: unset"}, MUFFLE_NONE},
        {"no hello: restart, then the end", false, RESTART_THEN_END,
         {"4: 0", "5: -71", "6: -1659", "7: -4000", "8: unset"}, MUFFLE_RADIO},
        {"no hello: unload", false, UNLOAD, {"4: 0", "5: -71", "6: -1659", "7: -4000", "8: unset"}, MUFFLE_RADIO},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        start_session();
        if (r.hello) voice_process_message(hello.c_str());
        for (const std::string &m : {update, whisper4, radio9}) voice_process_message(m.c_str());
        switch (r.end) {
        case RESTART_THEN_END:
            voice_init(&host()); // a second server tab: status "established" again
            voice_connection_ended(0, 1);
            break;
        case TWO_RESTARTS_THEN_END:
            voice_init(&host());
            voice_init(&host());
            voice_connection_ended(0, 1);
            break;
        case UNLOAD:
            // The order is that of a stopping server: the connection's end leaves everything in
            // place, and the unload then does the undoing.
            voice_connection_ended(0, 0); // the server stops
            voice_unload();
            break;
        }
        EXPECT_EQ(last_volumes({4, 5, 6, 7, 8}), r.last);
        EXPECT_EQ(audio_filter_get_muffle(9), r.filter9);
        // Leaves nothing for the next row: the rows without hello end with volumes and a radio
        // filter still in place.
        voice_unload();
        audio_filter_init();
        recorder::reset();
    }
}

// getClientID fails once as a page that said hello ends: its list is gone
// from the plug-in all the same, and from the host as soon as the own client
// is known again: the next page's whisper update sends its own list only,
// and a next page's hello clears the host's list.
TEST_F(Voice, ConnectionEndEmptiesTheListWhateverTheHostAnswers) {
    const std::string hello = R"({"type":"hello","protocol":1})";
    struct Row {
        const char *what;
        std::string next; // the next page's first message
        std::vector<std::string> calls;
    };
    // Client 5 of the ended page must not come back in either row. The first update sends [6, 0]
    // and so replaces the host's old list; a page that only says hello has no list to send, so the
    // host's old one is cleared with null.
    const Row rows[] = {
        {"next page whispers", R"({"type":"whisperUpdate","add":[6]})", {"getClientID(1)", whisper_call({6})}},
        {"next page says hello", hello, {"getClientID(1)", "getClientID(1)", whisper_call({})}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        start_session();
        voice_process_message(hello.c_str());
        whisper(R"(,"add":[5])");
        HostAnswers failing;
        failing.get_client_id_result = 1;
        recorder::set_answers(failing);
        clear_calls();
        voice_connection_ended(0, 1);
        // Just the question for the own ID is made: without an answer the list at the host cannot
        // be cleared yet, so that has to wait for the next page.
        EXPECT_EQ(described(recorder::calls()), std::vector<std::string>({"getClientID(1)"}));
        recorder::reset(); // the host answers again
        voice_process_message(r.next.c_str());
        EXPECT_EQ(described(recorder::calls()), r.calls);
        voice_connection_ended(0, 1);
        voice_unload();
    }
}

// ---------------------------------------------------------------------------
// Threads

// A session ends while a position update of it is still making its host
// calls (here held in the first player's placement): the update makes no
// call for the ended session after the one under way, and the end's clear
// and volume resets come after that one, so a whispered client is not left
// at the volume the update gave it.
TEST_F(Voice, SessionEndDuringAPositionUpdateResetsAfterIt) {
    start_session();
    whisper(R"(,"add":[4])");
    HostAnswers a;
    // Holds the placement of client 5, the first player, for 300 ms. Client 4, who is whispered
    // to, comes second, so any call for it from the update would have to come after the session's
    // end.
    a.block_index = QEM_TS3_INDEX(channelset3DAttributes);
    a.block_ms = 300;
    recorder::set_answers(a);
    clear_calls();

    qem_test::Thread server([] {
        voice_process_message(
            position_message(R"({"tsClientId":5,"distance":7.5},{"tsClientId":4,"distance":7.5})").c_str());
    });
    // The session must not end before the update is inside the held call; otherwise the update
    // might make no host call at all and the order would not be tested.
    for (int i = 0; i < 2000 && recorder::calls_of(QEM_TS3_INDEX(channelset3DAttributes)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    voice_shutdown();
    server.join();

    std::vector<std::string> calls = described(recorder::calls());
    ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
    // Compares the function's name alone, which is 29 characters long; the listener's coordinates
    // are of no interest here.
    EXPECT_EQ(calls[0].compare(0, 29, "systemset3DListenerAttributes"), 0) << calls[0];
    // After the placement under way there is no volume call for client 5 and no call for client 4
    // from the update. The last word on client 4 is the reset to 0 by the session's end.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
              std::vector<std::string>({"channelset3DAttributes(1, 5, (0, 0, 0))", "getClientID(1)",
                                        "requestClientSetWhisperList(1, 1, null, null, null)",
                                        "setClientVolumeModifier(1, 4, 0)"}));
}

// The server thread feeds messages while the host's event thread starts and
// ends sessions; no state may tear and nothing may outlive the last end.
TEST_F(Voice, SessionChangesWhileMessagesRun) {
    const int kMessages = 2000;
    // An upper bound for the thread that starts and ends sessions; it normally stops as soon as
    // the feeding thread sets the flag, so that both run side by side for as long as there are
    // messages.
    const int kMaxCycles = 2000;
    std::atomic<bool> fed{false};

    qem_test::Thread server([&] {
        const std::string position = position_message(
            R"({"tsClientId":5,"distance":7.5},{"tsClientId":6,"distance":3,"muffled":true})");
        for (int i = 0; i < kMessages; ++i) {
            std::vector<anyID> add;
            // The IDs run from 1 to 90, more than the 64 the list holds, so that updates also meet
            // a full list. Within one message the ten are distinct, as 13 and 90 have no common
            // factor.
            for (int k = 0; k < 10; ++k) add.push_back((anyID)((i * 7 + k * 13) % 90 + 1));
            std::string lists = add_list(add) + ",\"remove\":[" + std::to_string(i % 90 + 1) + "," +
                                std::to_string((i * 3) % 90 + 1) + "]";
            whisper(lists);
            voice_process_message(position.c_str());
        }
        fed.store(true);
    });
    qem_test::Thread events([&] {
        for (int i = 0; i < kMaxCycles && !fed.load(); ++i) {
            voice_init(&host());
            std::this_thread::yield();
            voice_shutdown();
        }
    });
    server.join();
    events.join();
    // Called after both threads have been joined, so no start can follow it. If the last cycle has
    // already ended its session, this does nothing.
    voice_shutdown();

    for (const HostCall &c : recorder::calls_of(QEM_TS3_INDEX(requestClientSetWhisperList))) {
        EXPECT_LE(c.list.size(), (size_t)MAX_WHISPER_CLIENTS) << c.describe(); // 65: no terminating 0
        // A set drops duplicates, so equal sizes mean that no client is listed twice, which a list
        // torn between two threads might show.
        std::set<anyID> unique(c.list.begin(), c.list.end());
        EXPECT_EQ(unique.size(), c.list.size()) << c.describe();
        EXPECT_EQ(c.handler, 1u);
    }
    EXPECT_EQ(recorder::unfreed_lists(), 0);

    // Both message kinds and another shutdown must now reach no host function: after the last end
    // no session may be left, not even one revived by a late update.
    recorder::reset();
    whisper(R"(,"add":[1])");
    voice_process_message(position_message(R"({"tsClientId":5})").c_str());
    voice_shutdown();
    EXPECT_TRUE(recorder::calls().empty());
}

// ---------------------------------------------------------------------------
// Allocation

uint64 noopHandlers[2] = {1, 0};
unsigned noop_freeMemory(void *) { return 0; }
unsigned noop_logMessage(const char *, int, const char *, uint64) { return 0; }
unsigned noop_setClientVolumeModifier(uint64, anyID, float) { return 0; }
unsigned noop_listener(uint64, const TS3_VECTOR *, const TS3_VECTOR *, const TS3_VECTOR *) { return 0; }
unsigned noop_settings(uint64, float, float) { return 0; }
unsigned noop_place(uint64, anyID, const TS3_VECTOR *) { return 0; }
unsigned noop_whisper(uint64, anyID, const uint64 *, const anyID *, const char *) { return 0; }
unsigned noop_getClientID(uint64, anyID *id) {
    *id = 1;
    return 0;
}
// Hands out the static array, which holds connection 1 and the terminating 0, so voice_init finds
// a connection without any allocation on the host's side.
unsigned noop_handlers(uint64 **out) {
    *out = noopHandlers;
    return 0;
}
void noop_print(const char *) {}

TEST_F(Voice, MessagesAllocateNothing) {
    // Static, because the voice unit is used again after this test's body: the fixture's shutdown
    // and the next test's unload may still look at the table.
    static TS3Functions table;
    // Functions not assigned below stay null, so the list that follows also records which host
    // functions these messages and the session need.
    std::memset(&table, 0, sizeof table);
    table.freeMemory = noop_freeMemory;
    table.logMessage = noop_logMessage;
    table.setClientVolumeModifier = noop_setClientVolumeModifier;
    table.systemset3DListenerAttributes = noop_listener;
    table.systemset3DSettings = noop_settings;
    table.channelset3DAttributes = noop_place;
    table.requestClientSetWhisperList = noop_whisper;
    table.getClientID = noop_getClientID;
    table.getServerConnectionHandlerList = noop_handlers;
    table.printMessageToCurrentTab = noop_print;
    voice_init(&table);

    // One message for each handler and one of a type nobody handles. The texts are built before
    // counting begins, so their own strings do not show up in the counts.
    const std::string messages[] = {
        position_message(R"({"tsClientId":5,"distance":7.5},{"tsClientId":6,"distance":3,"muffled":true,)"
                         R"("isInVehicle":true})",
                         R"("isInVehicle":true,"voiceRange":15)"),
        R"({"type":"whisperUpdate","add":[4,9,12],"remove":[9]})",
        R"({"type":"audioFilter","clientId":12,"filter":"radio"})",
        R"({"type":"chat"})",
    };
    // The counter sees this program's allocations.
    long before = alloc_count();
    ::operator delete(::operator new(16));
    // Proves that the counter works before its zeros are trusted. The operators are called
    // directly since a compiler may remove a plain new and delete pair, and the count would then
    // be 0.
    ASSERT_EQ(alloc_count() - before, 1);

    for (const std::string &m : messages) {
        // Read again for each message, because the checks and the test library may allocate
        // between two of them. The difference then covers the one call to voice_process_message
        // and nothing else.
        before = alloc_count();
        voice_process_message(m.c_str());
        EXPECT_EQ(alloc_count() - before, 0) << m;
    }
    voice_shutdown();
}

} // namespace
