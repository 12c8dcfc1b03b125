/*
 * Turns the answers of FarmTable into grants or exceptions. Take asks once; TakeFor asks, joins
 * the queue in the same transaction when refused, then sleeps on the watch and tries again until
 * it is granted, cancelled or out of time. The asynchronous calls hand their lists to the table's
 * FarmAsyncWaits and only wrap the result. The table is shared with the grants and callbacks, so
 * it can outlive the budget.
 */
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

// Callers run this before the table is asked, so a bad name throws without a request to etcd or a
// place in the queue.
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
  // Returning the call's result also works when that is void, as in SetCapacity. Exceptions other
  // than EtcdError pass through unchanged.
  try {
    return call();
  } catch (const FarmDetail::EtcdError& error) {
    BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription(error.what()));
  }
}

[[noreturn]] void Refuse(const std::vector<Request>& requests, const Outcome& outcome) {
  std::rethrow_exception(FarmDetail::Refusal(requests, outcome));
}

// Takes a wait out of the queue when the call leaves, however it leaves.
class QueuedLeave {
 public:
  // Keeps references only, so it must be declared after the QueuedWait and so be destroyed before
  // it.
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

// Close has to be explicit: the callback of a pending wait holds the table, and grants may too, so
// dropping m_table alone would not end the waits.
FarmBudget::~FarmBudget() { m_table->AsyncWaits().Close(); }

// Moves the lease, records and keys out of `outcome`, which must not be used for a second grant.
// It takes the table as an argument because asynchronous completions call it without a budget.
std::unique_ptr<FarmGrant> FarmBudget::Made(const std::shared_ptr<FarmDetail::FarmTable>& table, Outcome& outcome) {
  return std::unique_ptr<FarmGrant>(new FarmGrant(table, std::move(outcome.lease), std::move(outcome.records),
                                                  std::move(outcome.keys), outcome.revision));
}

void FarmBudget::TakeAsync(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                           Completion completion, FarmCancellation* cancellation) {
  TakeFirstAsync({requests}, timeout, std::move(completion), cancellation);
}

void FarmBudget::TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives, std::chrono::nanoseconds timeout,
                                Completion completion, FarmCancellation* cancellation) {
  if (alternatives.empty()) {
    throw std::invalid_argument("FarmBudget::TakeFirstAsync needs at least one list");
  }
  // All the lists are checked on the caller's thread before Add, so a throw here means that
  // nothing waits and `completion` is not called.
  for (const std::vector<Request>& list : alternatives) {
    CheckKinds(list);
  }
  m_table->AsyncWaits().Add(
      alternatives, timeout,
      [table = m_table, completion = std::move(completion)](Outcome* granted, std::size_t alternative,
                                                            std::exception_ptr refusal) {
        std::unique_ptr<FarmGrant> grant;
        if (granted != nullptr) {
          grant = Made(table, *granted);
        }
        completion(std::move(grant), alternative, std::move(refusal));
      },
      cancellation);
}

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
    Refuse(requests, outcome);
  }
  return Made(m_table, outcome);
}

std::unique_ptr<FarmGrant> FarmBudget::TakeWaiting(const std::vector<Request>& requests,
                                                   std::chrono::nanoseconds timeout, FarmCancellation* cancellation) {
  CheckKinds(requests);
  // A call cancelled beforehand ends here, without asking etcd.
  if (cancellation != nullptr && cancellation->IsCancelled()) {
    BOOST_THROW_EXCEPTION(TakeCancelled());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // With zero or negative time there is one try, and the null wait means that a refusal leaves
  // nothing in the queue.
  if (timeout.count() <= 0) {
    Outcome outcome = m_table->TryGrant(requests, true, nullptr);
    if (outcome.what != Outcome::What::kGranted) {
      Refuse(requests, outcome);
    }
    return Made(m_table, outcome);
  }
  // The first try that fails puts the wait in the queue in the same
  // transaction.
  QueuedWait wait = m_table->PrepareWait(requests, true);
  // In place before the try, so the wait is taken out of the queue even when TryGrant throws.
  QueuedLeave leave(*m_table, wait);
  Outcome outcome = m_table->TryGrant(requests, true, &wait);
  // kNever ends the call at once, since waiting could not change the answer.
  if (outcome.what == Outcome::What::kNever) {
    Refuse(requests, outcome);
  }
  if (outcome.what == Outcome::What::kGranted) {
    leave.Granted();
  } else {
    // Cancel wakes the wait through the watch it sleeps on.
    std::function<void()> unhook;
    if (cancellation != nullptr) {
      // The raw table pointer is enough, because the waker is removed before this call returns or
      // throws.
      const auto waker = cancellation->Add([table = m_table.get()] { table->Watch().Wake(); });
      unhook = [cancellation, waker] { cancellation->Remove(waker); };
    }
    // Removes the waker on each way out of the block, the throws in the loop included;
    // `cancellation` may live on and be cancelled later.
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
    std::uint64_t breaksSeen = 0;
    // Every refusal is decided on a fresh view; the wait sleeps past its
    // revision, on the watch only, and the deadline ends it.
    for (;;) {
      // Held back, only a waiter's leaving changes the answer.
      static const std::vector<std::string> kNoKinds;
      const bool heldBack = outcome.what == Outcome::What::kHeldBack;
      // The revision is that of the latest answer and moves on with each try, so a change made
      // between a try and this sleep still counts as news.
      const FarmWatch::Woken woken = m_table->Watch().WaitAfter(
          outcome.revision, heldBack ? kNoKinds : kinds, deadline,
          [&] { return lease.Lost() || (cancellation != nullptr && cancellation->IsCancelled()); }, breaksSeen);
      if (woken == FarmWatch::Woken::kAsked) {
        // The lost lease is looked at first, so it is what the caller is told when a cancellation
        // came as well.
        if (lease.Lost()) {
          BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription(
                                    "The farm lease of this process was lost while it waited; nothing was taken."));
        }
        BOOST_THROW_EXCEPTION(TakeCancelled());
      }
      // A give-back may have handed the wait its grant, in its transaction.
      if (m_table->Handed(wait, outcome)) {
        leave.Granted();
        break;
      }
      // A broken watch: the try below asks etcd, and throws FarmUnavailable
      // when no member answers; else the wait sleeps on.
      outcome = m_table->TryGrant(asked, true, &wait);
      if (outcome.what == Outcome::What::kGranted) {
        leave.Granted();
        break;
      }
      // Refused only after one more try, so a wait whose time ran out can still be granted, and
      // the refusal describes the latest answer.
      if (woken == FarmWatch::Woken::kTimedOut) {
        Refuse(requests, outcome);
      }
    }
  }
  return Made(m_table, outcome);
}

unsigned int FarmBudget::GetCapacity(const std::string& kind) {
  // The request for 0 units exists only to pass the name through the same check as a take.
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
