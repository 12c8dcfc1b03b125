// A handle's memory goes back to the allocator when its last reference goes
// (once no notification reads it), so that a host reading a handle it no
// longer holds is caught by AddressSanitizer, as any use of freed memory is.
// Runs only in a build with AddressSanitizer; elsewhere the read would go
// unseen, and is skipped.
#include <cstddef>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENDIX_TESTS_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUENDIX_TESTS_ADDRESS_SANITIZER 1
#endif

namespace Quendix {
namespace Core {
namespace {

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

#if defined(QUENDIX_TESTS_ADDRESS_SANITIZER)
// Reads a handle's records, which live in its memory, through a pointer
// kept past the last reference. Not through a call on the handle: in the asan
// build UndefinedBehaviorSanitizer checks that such a call reaches a live
// object of the class, and stops it whether the memory was freed or kept.
std::size_t ReadAfterRelease(CapacityBroker& broker, const std::vector<Request>& requests) {
  Handle handle = broker.Take(requests);
  const std::vector<Request>* const records = &handle->GetRecords();
  handle.reset();
  return records->size();
}
#endif

TEST(HandleLifetimeDeathTest, ReadingAReleasedHandleIsReported) {
#if !defined(QUENDIX_TESTS_ADDRESS_SANITIZER)
  GTEST_SKIP() << "needs a build with AddressSanitizer";
#else
  // The broker's notification thread is running: the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  // With units and without: a release that gives back nothing frees the
  // memory as well.
  const std::vector<Request> cases[] = {{{IComputingResource::NVENC, 1}}, {}};
  for (const std::vector<Request>& requests : cases) {
    SCOPED_TRACE(::testing::Message() << requests.size() << " requests");
    EXPECT_DEATH(ReadAfterRelease(*broker, requests), "heap-use-after-free");
  }
#endif
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
