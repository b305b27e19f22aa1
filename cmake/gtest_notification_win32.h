// GoogleTest 1.12 builds its Notification (a start signal for the threads of
// its own tests) on std::mutex and std::condition_variable, which Debian's
// MinGW-w64 does not have in its win32 thread model. The cross build
// force-includes this one in GoogleTest and in every program that uses it;
// GTEST_HAS_NOTIFICATION_ tells GoogleTest to take it.
#ifndef QEM_GTEST_NOTIFICATION_WIN32_H
#define QEM_GTEST_NOTIFICATION_WIN32_H

#include <atomic>
#include <thread>

namespace testing {
namespace internal {

class Notification {
  public:
    Notification() : notified_(false) {}
    Notification(const Notification &) = delete;
    Notification &operator=(const Notification &) = delete;
    void Notify() { notified_.store(true, std::memory_order_release); }
    void WaitForNotification() {
        while (!notified_.load(std::memory_order_acquire)) std::this_thread::yield();
    }

  private:
    std::atomic<bool> notified_;
};

} // namespace internal
} // namespace testing

#endif
