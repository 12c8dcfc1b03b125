// AllocFailure replaces the global operator new and delete of the test
// executable that links AllocFailure.cpp, so that a test can make one chosen
// allocation fail, the way memory running out at exactly that point would.
//
// Every replaceable form is covered: plain and array, nothrow, aligned, and
// the sized deletes. Memory comes from malloc and goes back to free, so the
// sanitizers still see every block. While nothing is armed the replacement
// only allocates.
//
//   alloc_failure::Arm(3);
//   try { Operation(); } catch (const std::bad_alloc&) { ... }
//   const bool fired = alloc_failure::Disarm();  // false: Operation made
//                                                // fewer than 3 allocations
//
// A failing throwing form throws std::bad_alloc; a failing nothrow form
// returns null. Arm and Disarm are called by the test's own thread, one
// arming at a time.
#ifndef QUENDIX_TESTS_ALLOCFAILURE_H
#define QUENDIX_TESTS_ALLOCFAILURE_H

namespace alloc_failure {

// Whose allocations are counted.
enum class Scope {
  // Only the arming thread's: other threads (a pool running notification
  // tasks at its own pace) neither count nor fail.
  kThisThread,
  // Every thread's, in whatever order they reach the allocator.
  kAnyThread,
};

// What happens after the n-th allocation has failed.
enum class Mode {
  kOnce,        // the later allocations succeed again
  kPersistent,  // every later counted allocation fails too, until Disarm
};

// Counting starts afresh: the n-th counted allocation from now fails (n >= 1).
// Replaces any earlier arming.
void Arm(unsigned long n, Scope scope = Scope::kThisThread, Mode mode = Mode::kOnce);

// Stops counting and failing; call it on the arming thread. Returns whether
// the armed failure happened.
bool Disarm();

// While one lives, its thread's allocations are neither counted nor failed:
// for the test's own bookkeeping inside an armed operation, such as a log
// sink that glog calls on the failing thread.
class Exempt {
 public:
  Exempt();
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;
  ~Exempt();
};

}  // namespace alloc_failure

#endif  // QUENDIX_TESTS_ALLOCFAILURE_H
