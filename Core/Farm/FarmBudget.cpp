#include "Core/Farm/FarmBudget.h"

#include <functional>
#include <stdexcept>
#include <utility>

#include <boost/throw_exception.hpp>

#include "Core/CapacityBroker/TakeCancelled.h"
#include "Core/Farm/FarmTable.h"
#include "Core/Host/NotEnoughResource.h"

namespace Quendix {
namespace Core {

namespace {

using FarmDetail::FarmTable;
using FarmDetail::FarmWatch;
using FarmDetail::Outcome;
using FarmDetail::QueuedWait;

void CheckKinds(const std::vector<Request>& requests) {
  for (const Request& request : requests) {
    if (!FarmTable::ValidName(request.type)) {
      throw std::invalid_argument("farm kind \"" + request.type + "\" is not 1 to 64 of A-Z a-z 0-9 . _ -");
    }
  }
}

// Runs `call`, turning an error that etcd answered into FarmUnavailable.
template <typename Call>
auto Answered(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const FarmDetail::EtcdError& error) {
    BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription(error.what()));
  }
}

[[noreturn]] void Refuse(const std::vector<Request>& requests, const Outcome& outcome, const char* why) {
  if (outcome.what == Outcome::What::kHeldBack) {
    BOOST_THROW_EXCEPTION(NotEnoughResource() << ComputingResourceException::TagResourceType(requests.front().type)
                                              << ComputingResourceException::TagRequestedAmount(requests.front().amount)
                                              << TagDescription("held back by earlier waiters"));
  }
  const Request& request = requests.at(outcome.failed);
  NotEnoughResource refusal;
  refusal << ComputingResourceException::TagResourceType(request.type)
          << ComputingResourceException::TagRequestedAmount(request.amount)
          << ComputingResourceException::TagFreeAmount(outcome.free)
          << ComputingResourceException::TagCapacity(outcome.capacity);
  if (why != nullptr) {
    refusal << TagDescription(why);
  }
  BOOST_THROW_EXCEPTION(refusal);
}

// Takes a wait out of the queue when the call leaves, however it leaves.
class QueuedLeave {
 public:
  QueuedLeave(FarmTable& table, QueuedWait& wait) : m_table(table), m_wait(wait) {}
  QueuedLeave(const QueuedLeave&) = delete;
  QueuedLeave& operator=(const QueuedLeave&) = delete;
  ~QueuedLeave() {
    if (!m_granted) {
      m_table.Dequeue(m_wait);
    }
  }
  void Granted() { m_granted = true; }

 private:
  FarmTable& m_table;
  QueuedWait& m_wait;
  bool m_granted = false;
};

}  // namespace

FarmBudget::FarmBudget(const FarmOptions& options) : m_table(std::make_shared<FarmTable>(options)) {}

FarmBudget::~FarmBudget() = default;

std::unique_ptr<FarmGrant> FarmBudget::Take(const std::vector<Request>& requests) {
  return Answered([&] { return TakeNow(requests); });
}

std::unique_ptr<FarmGrant> FarmBudget::TakeFor(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                                               FarmCancellation* cancellation) {
  return Answered([&] { return TakeWaiting(requests, timeout, cancellation); });
}

std::unique_ptr<FarmGrant> FarmBudget::TakeNow(const std::vector<Request>& requests) {
  CheckKinds(requests);
  Outcome outcome = m_table->TryGrant(requests, false, nullptr);
  if (outcome.what != Outcome::What::kGranted) {
    Refuse(requests, outcome, nullptr);
  }
  return std::unique_ptr<FarmGrant>(new FarmGrant(m_table, std::move(outcome.lease), std::move(outcome.records),
                                                  std::move(outcome.keys), outcome.revision));
}

std::unique_ptr<FarmGrant> FarmBudget::TakeWaiting(const std::vector<Request>& requests,
                                                   std::chrono::nanoseconds timeout, FarmCancellation* cancellation) {
  CheckKinds(requests);
  if (cancellation != nullptr && cancellation->IsCancelled()) {
    BOOST_THROW_EXCEPTION(TakeCancelled());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (timeout.count() <= 0) {
    Outcome outcome = m_table->TryGrant(requests, true, nullptr);
    if (outcome.what != Outcome::What::kGranted) {
      Refuse(requests, outcome, nullptr);
    }
    return std::unique_ptr<FarmGrant>(new FarmGrant(m_table, std::move(outcome.lease), std::move(outcome.records),
                                                    std::move(outcome.keys), outcome.revision));
  }
  // The first try that fails puts the wait in the queue in the same
  // transaction.
  QueuedWait wait = m_table->PrepareWait(requests);
  QueuedLeave leave(*m_table, wait);
  Outcome outcome = m_table->TryGrant(requests, true, &wait);
  if (outcome.what == Outcome::What::kNever) {
    Refuse(requests, outcome, nullptr);
  }
  if (outcome.what == Outcome::What::kGranted) {
    leave.Granted();
  } else {
    // Cancel wakes the wait through the watch it sleeps on.
    std::function<void()> unhook;
    if (cancellation != nullptr) {
      const auto waker = cancellation->Add([table = m_table.get()] { table->Watch().Wake(); });
      unhook = [cancellation, waker] { cancellation->Remove(waker); };
    }
    struct Unhook {
      std::function<void()>& unhook;
      ~Unhook() {
        if (unhook) {
          unhook();
        }
      }
    } unhookAtEnd{unhook};
    const std::vector<Request>& asked = requests;
    std::vector<std::string> kinds;
    kinds.reserve(asked.size());
    for (const Request& request : asked) {
      kinds.push_back(request.type);
    }
    FarmDetail::LeaseState& lease = *wait.lease;
    // Every refusal is decided on a fresh view; the wait sleeps past its
    // revision, on the watch only, and the deadline ends it.
    for (;;) {
      // Held back, only a waiter's leaving changes the answer.
      static const std::vector<std::string> kNoKinds;
      const bool heldBack = outcome.what == Outcome::What::kHeldBack;
      const FarmWatch::Woken woken = m_table->Watch().WaitAfter(
          outcome.revision, heldBack ? kNoKinds : kinds, deadline,
          [&] { return lease.Lost() || (cancellation != nullptr && cancellation->IsCancelled()); });
      if (woken == FarmWatch::Woken::kAsked) {
        if (lease.Lost()) {
          BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription(
                                    "The farm lease of this process was lost while it waited; nothing was taken."));
        }
        BOOST_THROW_EXCEPTION(TakeCancelled());
      }
      if (woken == FarmWatch::Woken::kBroken) {
        BOOST_THROW_EXCEPTION(FarmUnavailable()
                              << TagDescription("The farm's watch on etcd broke while a wait was under way."));
      }
      outcome = m_table->TryGrant(asked, true, &wait);
      if (outcome.what == Outcome::What::kGranted) {
        leave.Granted();
        break;
      }
      if (woken == FarmWatch::Woken::kTimedOut) {
        Refuse(requests, outcome, nullptr);
      }
    }
  }
  return std::unique_ptr<FarmGrant>(new FarmGrant(m_table, std::move(outcome.lease), std::move(outcome.records),
                                                  std::move(outcome.keys), outcome.revision));
}

unsigned int FarmBudget::GetCapacity(const std::string& kind) {
  CheckKinds({Request{kind, 0}});
  return Answered([&] { return m_table->Capacity(kind); });
}

void FarmBudget::SetCapacity(const std::string& kind, unsigned int capacity) {
  CheckKinds({Request{kind, 0}});
  Answered([&] { m_table->SetCapacity(kind, capacity); });
}

std::uint64_t FarmBudget::RequestCount() const { return m_table->Calls(); }

}  // namespace Core
}  // namespace Quendix
