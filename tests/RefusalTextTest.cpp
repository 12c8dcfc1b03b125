// What a host reads from what() of the library's own refusals, caught as
// std::exception: the texts that their headers promise.
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/BrokerClosed.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/CapacityBroker/TakeCancelled.h"
#include "Core/Host/IComputingResource.h"

namespace {

using namespace Quendix::Core;

// Each case pairs a call that must throw with the exact text expected from it. The test runs the
// call on a new broker, catches the refusal by its standard base class and compares what(), as a
// host without the library's exception types would see it.
struct Case {
  const char* name;
  std::function<void(CapacityBroker&)> call;
  const char* text;
};

TEST(RefusalTextTest, EachRefusalSaysWhatEndedTheCall) {
  const std::vector<Case> cases = {
      {"a cancelled wait",
       [](CapacityBroker& broker) {
         TakeCancellation cancellation;
         // Cancelled before the call, so the refusal comes at once instead of after a wait of up
         // to ten seconds.
         cancellation.Cancel();
         broker.TakeFor({{IComputingResource::NVENC, 1}}, std::chrono::seconds(10), &cancellation);
       },
       "The wait for resources was cancelled."},
      {"a grant after Close",
       [](CapacityBroker& broker) {
         broker.Close();
         broker.Take({{IComputingResource::NVENC, 1}});
       },
       "The broker is closed: it grants nothing more."},
      {"a wait begun after Close",
       [](CapacityBroker& broker) {
         broker.Close();
         broker.TakeFor({{IComputingResource::NVENC, 1}}, std::chrono::seconds(10));
       },
       "The broker is closed: it grants nothing more."},
      {"a ledger error with no details", [](CapacityBroker&) { throw LedgerUnavailable(); },
       "The machine-wide ledger is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A closed broker stays closed, so sharing one would spoil later cases. Each is released at
    // the end of its pass, before the next is built.
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker());
    try {
      c.call(*broker);
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::exception& refusal) {
      // Compares the characters, not the pointers.
      EXPECT_STREQ(refusal.what(), c.text);
    }
  }
}

}  // namespace
