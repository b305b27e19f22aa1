/*
 * Runs the selected cases in table order and judges each by the shared failure counter that the
 * CHECK macros raise, so a case reports no result itself.
 */
#include "check.h"

namespace check {
int failures_in_case = 0;

int run_all(const Case *cases, size_t n, const char *filter) {
    int passed = 0, failed = 0;
    for (size_t i = 0; i < n; ++i) {
        if (filter && !std::strstr(cases[i].name, filter)) continue;
        failures_in_case = 0;
        std::printf("[ RUN  ] %s\n", cases[i].name);
        std::fflush(stdout);
        cases[i].run();
        if (failures_in_case == 0) {
            ++passed;
            std::printf("[  OK  ] %s\n", cases[i].name);
        } else {
            ++failed;
            std::printf("[ FAIL ] %s\n", cases[i].name);
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // A filter that matches no name runs nothing and gives exit code 1.
    return failed == 0 && passed > 0 ? 0 : 1;
}
} // namespace check
