// A host function table for tests: its ten used entries record every call
// (thread-safe) and answer as configured; every other entry reports its
// index and aborts the test program.
#ifndef QEM_TESTS_HOST_RECORDER_H
#define QEM_TESTS_HOST_RECORDER_H

#include "host/ts3_host.h"

#include <string>
#include <vector>

struct HostCall {
    int index = -1;          // table index of the entry
    uint64 handler = 0;      // server connection handler ID
    anyID client = 0;        // client ID (39, 45, 58)
    float value[2] = {0, 0}; // 39: modifier; 44: distance factor, rolloff
    TS3_VECTOR vec[3] = {};  // 42: position, forward, up; 45: position
    bool list_null = true;   // 58: client list was null
    std::vector<anyID> list; // 58: client list up to its 0
    bool channels_null = true, return_code_null = true; // 58
    std::string text;        // 6: log text; 185: chat text
    int level = 0;           // 6
    std::string channel;     // 6
    uint64 log_id = 0;       // 6

    std::string describe() const; // one readable line
};

struct HostAnswers {
    unsigned get_client_id_result = 0;
    anyID own_client_id = 1;
    unsigned handler_list_result = 0;
    bool handler_list_null = false;     // answer 0 but leave the pointer null
    std::vector<uint64> handlers = {1}; // handler list; a 0 is appended
    int block_index = -1;               // this entry sleeps block_ms before it answers
    int block_ms = 0;
};

namespace recorder {
// The table to hand to the plug-in.
TS3Functions table();
// Forget every call and restore the default answers.
void reset();
// Answers of getClientID and getServerConnectionHandlerList from now on.
void set_answers(const HostAnswers &a);
HostAnswers get_answers();
std::vector<HostCall> calls();
// The calls of one index only.
std::vector<HostCall> calls_of(int index);
// Called with every call as it is recorded (on the calling thread), or null.
void set_listener(void (*listener)(const HostCall &call));
// Whether calls are kept for calls() and calls_of() (the default, restored
// by reset()); long runs that count calls with a listener keep none.
void set_keep_calls(bool keep);
// Lists handed out by getServerConnectionHandlerList and not yet freed.
int unfreed_lists();
} // namespace recorder

#endif
