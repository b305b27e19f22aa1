#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<long> newCount{0};

long alloc_count() { return newCount.load(std::memory_order_relaxed); }

// Kept out of line, so the compiler does not pair an inlined free with the
// library's operator new.
[[gnu::noinline]] void *operator new(std::size_t size) {
    newCount.fetch_add(1, std::memory_order_relaxed);
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) std::abort();
    return p;
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }
