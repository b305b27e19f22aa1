// Every operator new of a test program that links alloc_count.cpp is
// counted, so a test can tell whether a call allocated.
#ifndef QEM_TESTS_SUPPORT_ALLOC_COUNT_H
#define QEM_TESTS_SUPPORT_ALLOC_COUNT_H

// The number of operator new calls so far, on every thread.
long alloc_count();

#endif
