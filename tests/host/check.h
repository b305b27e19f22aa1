// A minimal check harness for the programs that load the plug-in (the test
// host, the attacks, the soak runs; natively and under Wine): named cases
// run one after another against one loaded library, CHECK macros that
// report file and line and go on, and a closing "N passed, N failed" line.
// The unit tests use GoogleTest, on both builds.
#ifndef QEM_TESTS_CHECK_H
#define QEM_TESTS_CHECK_H

#include <cstdio>
#include <cstring>
#include <string>

namespace check {

struct Case {
    const char *name;
    void (*run)();
};

extern int failures_in_case;

inline void fail(const char *file, int line, const std::string &what) {
    ++failures_in_case;
    std::printf("    FAILED %s:%d: %s\n", file, line, what.c_str());
    std::fflush(stdout);
}

// Runs the cases whose name contains `filter` (all when null); returns the
// process exit code.
int run_all(const Case *cases, size_t n, const char *filter);

} // namespace check

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) check::fail(__FILE__, __LINE__, #cond);                           \
    } while (0)

#define CHECK_EQ_STR(a, b)                                                             \
    do {                                                                               \
        std::string check_a_ = (a), check_b_ = (b);                                    \
        if (check_a_ != check_b_)                                                      \
            check::fail(__FILE__, __LINE__,                                            \
                        std::string(#a " == " #b "\n      got:  ") + check_a_ +        \
                            "\n      want: " + check_b_);                              \
    } while (0)

#define CHECK_EQ_INT(a, b)                                                             \
    do {                                                                               \
        long long check_a_ = (long long)(a), check_b_ = (long long)(b);                \
        if (check_a_ != check_b_)                                                      \
            check::fail(__FILE__, __LINE__,                                            \
                        std::string(#a " == " #b ": got ") + std::to_string(check_a_) + \
                            ", want " + std::to_string(check_b_));                     \
    } while (0)

// Ends the case at once when a precondition fails.
#define REQUIRE(cond)                                                                  \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            check::fail(__FILE__, __LINE__, "required: " #cond);                       \
            return;                                                                    \
        }                                                                              \
    } while (0)

#endif
