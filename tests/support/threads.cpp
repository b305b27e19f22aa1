/*
 * Starts, waits for and closes one platform thread per object, aborting the test program on
 * failure.
 */
#include "threads.h"

#include <cstdio>
#include <cstdlib>

namespace qem_test {

void Thread::start() {
    if (plat_thread_start(&Thread::run, this, &handle_) != 0) {
        std::fprintf(stderr, "test: cannot start a thread\n");
        std::abort();
    }
    running_ = true;
}

void Thread::join() {
    // Makes a second join() harmless: the destructor calls it again after an explicit join has
    // closed the handle.
    if (!running_) return;
    if (plat_thread_wait(handle_, 600000) != 0) {
        std::fprintf(stderr, "test: a thread still runs after ten minutes\n");
        std::abort();
    }
    plat_thread_close(handle_, 0);
    running_ = false;
}

PLAT_THREAD_FUNC(Thread::run) {
    static_cast<Thread *>(arg)->body_();
    PLAT_THREAD_RETURN(0);
}

} // namespace qem_test
