// RunOnOtherThread runs a step of a test on a thread of its own and waits for
// it with a bound: for a step that a lock left held by earlier work would
// block for good, which is then reported instead of hanging the test.
//
//   RunOnOtherThread(kTimeout, [&] { list.Notify(event); });
//
// Call it from the test's own thread.
#ifndef QUENDIX_TESTS_OTHERTHREAD_H
#define QUENDIX_TESTS_OTHERTHREAD_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Signal.h"

namespace test_support {

// Returns once `work` has run; if it has not finished within `timeout`, adds
// a failure and aborts the process.
inline void RunOnOtherThread(std::chrono::seconds timeout, const std::function<void()>& work) {
  Signal done;
  std::thread thread([&] {
    work();
    done.Set();
  });
  if (!done.WaitFor(timeout)) {
    ADD_FAILURE() << "blocked on another thread: a lock was left held";
    // Aborting skips the flush at exit that would print the failure.
    std::fflush(stdout);
    // The blocked thread can be neither joined nor left running into the
    // destruction of what it uses.
    std::abort();
  }
  thread.join();
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_OTHERTHREAD_H
