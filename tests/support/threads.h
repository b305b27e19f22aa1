// Threads and a mutex for the tests, through the platform layer: the tests
// run on the Windows build too, and Debian's MinGW-w64 (win32 thread model)
// has no std::thread or std::mutex. std::this_thread::sleep_for and yield
// are there on every build.
#ifndef QEM_TESTS_THREADS_H
#define QEM_TESTS_THREADS_H

#include "platform/platform.h"

#include <functional>
#include <utility>

namespace qem_test {

// Runs `body` on a thread of its own from construction on. join() waits for
// it; a thread that does not end within ten minutes aborts the program
// rather than letting the test hang. Destruction joins a thread not joined.
class Thread {
  public:
    template <class F>
    explicit Thread(F body) : body_(std::move(body)) {
        start();
    }
    ~Thread() { join(); }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    void join();

  private:
    void start();
    static PLAT_THREAD_FUNC(run);
    std::function<void()> body_;
    plat_thread handle_ = 0;
    bool running_ = false;
};

// A mutex for std::lock_guard and std::unique_lock.
class Mutex {
  public:
    void lock() { plat_mutex_lock(&m_); }
    void unlock() { plat_mutex_unlock(&m_); }

  private:
    plat_mutex m_{}; // zero-filled: unlocked
};

} // namespace qem_test

#endif
