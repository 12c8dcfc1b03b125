// BackgroundTake runs one CapacityBroker::TakeFor on a thread of its own, so
// that a test can act while it waits and then collect what it returned or
// threw; Settled tells when every such call of a test is either over or
// counted among the broker's waiters.
//
//   test_support::BackgroundTake waiter(*broker, {Request{IComputingResource::NVENC, 2}}, std::chrono::seconds(60));
//   ASSERT_TRUE(test_support::SettleWithin(*broker, {&waiter}, kBound));
//   held.reset();
//   const Handle granted = waiter.Get(kBound);
//
// A call that does not end within the bound that Get is given fails the
// test; it is then cancelled, and should even that not end it within the
// bound again, the process aborts rather than hang. The broker must outlive
// the object, whose destruction cancels a call still waiting. Call the
// members from the test's own thread.
#ifndef QUENDIX_TESTS_BACKGROUNDTAKE_H
#define QUENDIX_TESTS_BACKGROUNDTAKE_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "SettledWaits.h"

namespace test_support {

class BackgroundTake {
 public:
  using Handle = boost::intrusive_ptr<Quendix::Core::CapacityBroker::BusyResource>;

  BackgroundTake(Quendix::Core::CapacityBroker& broker, std::vector<Quendix::Core::Request> requests,
                 std::chrono::nanoseconds timeout)
      : m_requests(std::move(requests)), m_result(std::async(std::launch::async, [&broker, this, timeout] {
          return broker.TakeFor(m_requests, timeout, &m_cancellation);
        })) {}
  BackgroundTake(const BackgroundTake&) = delete;
  BackgroundTake& operator=(const BackgroundTake&) = delete;
  // Cancels the call if it still waits (a test that stopped early leaves
  // such calls behind), and waits for it to end.
  ~BackgroundTake() { m_cancellation.Cancel(); }

  const std::vector<Quendix::Core::Request>& Requests() const { return m_requests; }

  // Whether the call has returned or thrown.
  bool Done() const { return m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Cancels the call, if it is still waiting.
  void Cancel() { m_cancellation.Cancel(); }

  // The granted handle, or what TakeFor threw; see the header's opening for
  // a call that does not end within `bound`. Call it once.
  Handle Get(std::chrono::seconds bound) {
    if (m_result.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "TakeFor did not end within " << bound.count() << " s";
      m_cancellation.Cancel();
      if (m_result.wait_for(bound) != std::future_status::ready) {
        std::fflush(stdout);
        std::abort();
      }
    }
    return m_result.get();
  }

 private:
  const std::vector<Quendix::Core::Request> m_requests;
  Quendix::Core::TakeCancellation m_cancellation;
  // Last: the thread reads the members above.
  std::future<Handle> m_result;
};

// Whether each of `takes` is either done or waiting (see SettledWaits.h).
inline bool Settled(const Quendix::Core::CapacityBroker& broker, const std::vector<const BackgroundTake*>& takes) {
  return AllSettled(broker, takes, [](const BackgroundTake& take) {
    return std::vector<std::vector<Quendix::Core::Request>>{take.Requests()};
  });
}

// Waits, polling the snapshot, until Settled holds; fails after `bound`.
inline ::testing::AssertionResult SettleWithin(const Quendix::Core::CapacityBroker& broker,
                                               const std::vector<const BackgroundTake*>& takes,
                                               std::chrono::seconds bound) {
  return SettledWithin([&] { return Settled(broker, takes); }, bound, "the calls to TakeFor");
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_BACKGROUNDTAKE_H
