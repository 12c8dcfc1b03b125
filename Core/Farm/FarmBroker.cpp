/*
 * Grants request lists that span two tiers by splitting each list by kind, taking the machine's
 * part from the CapacityBroker, then the farm's part from the FarmBudget, and putting both sets of
 * records back in the caller's order. The blocking calls hold the machine part in a local handle,
 * so an exception from the farm gives it back. The asynchronous calls carry a CrossWait from the
 * broker's queue through MachineDone to the farm's queue, and End tells the host. Those waits
 * reach the farm through Shared, whose lock settles which of the destructor and the two tiers ends
 * a wait.
 */
#include "Core/Farm/FarmBroker.h"

#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/throw_exception.hpp>

#include "Core/Farm/FarmTable.h"
#include "Core/Host/NotEnoughResource.h"

namespace Quendix {
namespace Core {

namespace {

// Keeps the order of `positions`, so entry i of a part belongs to request positions[i]; Joined
// relies on this to undo the split.
std::vector<Request> Part(const std::vector<Request>& requests, const std::vector<std::size_t>& positions) {
  std::vector<Request> part;
  part.reserve(positions.size());
  for (const std::size_t position : positions) {
    part.push_back(requests[position]);
  }
  return part;
}

// The two parts' records put back in the requests' order.
std::unique_ptr<TieredGrant> Joined(std::size_t count, const std::vector<std::size_t>& machinePositions,
                                    boost::intrusive_ptr<CapacityBroker::BusyResource> machine,
                                    const std::vector<std::size_t>& farmPositions, std::unique_ptr<FarmGrant> farm) {
  // With the farm's kind first and two machine kinds after it, machinePositions is {1, 2} and
  // farmPositions is {0}: machine record 0 lands in records[1], and farm record 0 in records[0].
  // The loops run over the positions, so a null `machine` or `farm` is not touched when its part
  // is empty.
  std::vector<Request> records(count);
  for (std::size_t i = 0; i < machinePositions.size(); ++i) {
    records[machinePositions[i]] = machine->GetRecords()[i];
  }
  for (std::size_t i = 0; i < farmPositions.size(); ++i) {
    records[farmPositions[i]] = farm->Records()[i];
  }
  return std::make_unique<TieredGrant>(std::move(machine), std::move(farm), std::move(records));
}

std::exception_ptr Destroyed() {
  try {
    BOOST_THROW_EXCEPTION(TakeCancelled() << TagDescription("the farm broker was destroyed"));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

// What the asynchronous waits share with the FarmBroker: the farm budget,
// until the destructor closes it, and the waits not ended yet.
struct FarmBroker::Shared {
  // The callbacks hold this by shared_ptr and not the FarmBroker, so one that runs after the
  // destructor still finds a lock to take and `closed` to read.
  std::mutex lock;
  bool closed = false;                         // guarded by lock
  FarmBudget* farm = nullptr;                  // guarded by lock; null once closed
  std::set<std::shared_ptr<CrossWait>> waits;  // guarded by lock
};

// One asynchronous wait across tiers.
struct FarmBroker::CrossWait {
  // These three are indexed by alternative; the position lists point into the alternative of the
  // same index.
  std::vector<std::vector<Request>> alternatives;
  std::vector<std::vector<std::size_t>> machinePositions;
  std::vector<std::vector<std::size_t>> farmPositions;
  std::chrono::nanoseconds timeout{0};
  // One deadline for both tiers, set before the machine's wait starts, so the time spent there is
  // taken from the farm's.
  std::chrono::steady_clock::time_point deadline;
  // The machine part's own, cancelled by `cancellation` or the destructor.
  TakeCancellation machineCancel;
  FarmCancellation* cancellation = nullptr;
  FarmCancellation::Wakers::iterator waker;
  bool hooked = false;
  Completion done;
  // Tells the destructor who ends the wait: false, the destructor itself; true, the farm budget's
  // destructor.
  bool farmPart = false;  // guarded by Shared::lock: waiting in the farm
  bool ended = false;     // guarded by Shared::lock
};

FarmBroker::FarmBroker(CapacityBroker& broker, const FarmOptions& options)
    : m_broker(broker), m_shared(std::make_shared<Shared>()), m_farm(options) {
  // The kinds are read once, here. Nothing changes the set afterwards, so Split reads it without a
  // lock.
  for (const ResourceUsage& usage : broker.GetUsage()) {
    m_machineKinds.insert(usage.type);
  }
  m_shared->farm = &m_farm;
}

FarmBroker::~FarmBroker() {
  std::vector<std::shared_ptr<CrossWait>> machineWaits;
  {
    std::lock_guard<std::mutex> hold(m_shared->lock);
    // Set together with the null `farm` under the lock. MachineDone holds the same lock from its
    // check of `closed` until its farm wait is queued, so it either queues before this point,
    // while m_farm still lives, or gives its grant back.
    m_shared->closed = true;
    m_shared->farm = nullptr;
    for (const std::shared_ptr<CrossWait>& wait : m_shared->waits) {
      if (!wait->farmPart) {
        machineWaits.push_back(wait);
      }
    }
  }
  // Runs without the lock, because End takes it again and calls the host's completion. Cancelling
  // may make the broker refuse the wait at the same moment; whichever reaches End first is told,
  // and the other does nothing.
  for (const std::shared_ptr<CrossWait>& wait : machineWaits) {
    wait->machineCancel.Cancel();
    End(*m_shared, *wait, nullptr, 0, Destroyed());
  }
  // m_farm's destructor ends the waits in the farm's queue.
}

// The one way out for a wait in the list: the first caller marks it ended and the later ones
// return. Callers must hold their own shared_ptr to `wait`, since erasing it from the list may
// drop another. A grant that arrives too late is dropped with the parameter.
void FarmBroker::End(Shared& shared, CrossWait& wait, std::unique_ptr<TieredGrant> grant, std::size_t alternative,
                     std::exception_ptr refusal) {
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    if (wait.ended) {
      return;
    }
    wait.ended = true;
    for (auto at = shared.waits.begin(); at != shared.waits.end(); ++at) {
      if (at->get() == &wait) {
        shared.waits.erase(at);
        break;
      }
    }
  }
  // The waker holds a raw pointer to the wait, so it must be gone before the wait is; it is
  // removed before the completion because `cancellation` need not live longer than that.
  if (wait.hooked) {
    wait.cancellation->Remove(wait.waker);
  }
  // Moved out so that what the completion captured is released when End returns, even if a
  // callback still holds the wait. It runs without the lock, so it may start another wait on this
  // FarmBroker.
  Completion done = std::move(wait.done);
  done(std::move(grant), alternative, std::move(refusal));
}

void FarmBroker::MachineDone(const std::shared_ptr<Shared>& shared, const std::shared_ptr<CrossWait>& wait,
                             CapacityBroker::Grant grant, std::exception_ptr refusal) {
  if (refusal) {
    End(*shared, *wait, nullptr, 0, std::move(refusal));
    return;
  }
  const std::size_t chosen = grant.alternative;
  const std::vector<std::size_t>& farmPositions = wait->farmPositions[chosen];
  const std::vector<Request>& list = wait->alternatives[chosen];
  // The chosen list has no farm kinds, so the machine's grant is the whole grant and the farm is
  // not asked.
  if (farmPositions.empty()) {
    End(*shared, *wait,
        Joined(list.size(), wait->machinePositions[chosen], std::move(grant.handle), farmPositions, nullptr), chosen,
        nullptr);
    return;
  }
  std::unique_lock<std::mutex> hold(shared->lock);
  if (shared->closed || wait->ended) {
    // Unlocked first because End locks again; the units go back before the host is told.
    hold.unlock();
    grant.handle.reset();
    End(*shared, *wait, nullptr, 0, Destroyed());
    return;
  }
  wait->farmPart = true;
  // With a timeout of 30 s and 12 s spent in the broker's queue, the farm gets 18 s. A timeout of
  // zero or less is passed on as it was given.
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wait->deadline - std::chrono::steady_clock::now());
  // std::function may copy the lambda, and each copy of a plain handle would keep the units held.
  // Through one shared holder, a reset or a move empties it for all the copies.
  auto machine = std::make_shared<boost::intrusive_ptr<CapacityBroker::BusyResource>>(std::move(grant.handle));
  shared->farm->TakeAsync(
      Part(list, farmPositions), wait->timeout > std::chrono::nanoseconds::zero() ? left : wait->timeout,
      [shared, wait, machine, chosen](std::unique_ptr<FarmGrant> farm, std::size_t, std::exception_ptr farmRefusal) {
        if (farmRefusal) {
          // Given back before the host is told.
          machine->reset();
          End(*shared, *wait, nullptr, 0, std::move(farmRefusal));
          return;
        }
        End(*shared, *wait,
            Joined(wait->alternatives[chosen].size(), wait->machinePositions[chosen], std::move(*machine),
                   wait->farmPositions[chosen], std::move(farm)),
            chosen, nullptr);
      },
      wait->cancellation);
}

void FarmBroker::TakeAsync(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                           Completion completion, FarmCancellation* cancellation) {
  TakeFirstAsync({requests}, timeout, std::move(completion), cancellation);
}

void FarmBroker::TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives, std::chrono::nanoseconds timeout,
                                Completion completion, FarmCancellation* cancellation) {
  if (alternatives.empty()) {
    throw std::invalid_argument("FarmBroker::TakeFirstAsync needs at least one list");
  }
  auto wait = std::make_shared<CrossWait>();
  wait->alternatives = alternatives;
  bool machineKinds = false;
  std::vector<std::vector<Request>> machineLists;
  std::vector<std::vector<Request>> farmLists;
  // The machine and farm lists get one entry per alternative, even an empty one, so the index that
  // a tier chooses is also the index in `alternatives`.
  for (const std::vector<Request>& list : alternatives) {
    wait->machinePositions.emplace_back();
    wait->farmPositions.emplace_back();
    Split(list, wait->machinePositions.back(), wait->farmPositions.back());
    machineKinds = machineKinds || !wait->machinePositions.back().empty();
    machineLists.push_back(Part(list, wait->machinePositions.back()));
    farmLists.push_back(Part(list, wait->farmPositions.back()));
    for (const Request& request : farmLists.back()) {
      // Checked before anything waits. The farm's own check would come only after the machine's
      // grant, on the thread that runs MachineDone, where the caller could not catch it.
      if (!FarmDetail::FarmTable::ValidName(request.type)) {
        throw std::invalid_argument("farm kind \"" + request.type + "\" is not 1 to 64 of A-Z a-z 0-9 . _ -");
      }
    }
  }
  // With no machine kind in any list the wait belongs to the farm alone: it needs no CrossWait,
  // and m_farm's destructor ends it.
  if (!machineKinds) {
    m_farm.TakeFirstAsync(
        farmLists, timeout,
        [alternatives, completion = std::move(completion)](std::unique_ptr<FarmGrant> farm, std::size_t chosen,
                                                           std::exception_ptr refusal) {
          std::unique_ptr<TieredGrant> grant;
          if (farm) {
            // Copied before `farm` is moved into the grant. All the positions are the farm's, so
            // its order is already the caller's.
            std::vector<Request> records = farm->Records();
            grant = std::make_unique<TieredGrant>(nullptr, std::move(farm), std::move(records));
          }
          completion(std::move(grant), chosen, std::move(refusal));
        },
        cancellation);
    return;
  }
  wait->timeout = timeout;
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge timeout such as nanoseconds::max() to the present time would overflow, so it
  // becomes the latest time the clock can hold.
  wait->deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                       ? std::chrono::steady_clock::time_point::max()
                       : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  wait->done = std::move(completion);
  wait->cancellation = cancellation;
  if (cancellation != nullptr) {
    wait->waker = cancellation->Add([raw = wait.get()] { raw->machineCancel.Cancel(); });
    wait->hooked = true;
    // Checked after the waker is added, not before, so a cancellation that comes between the two
    // steps is not missed.
    if (cancellation->IsCancelled()) {
      wait->machineCancel.Cancel();
    }
  }
  {
    std::lock_guard<std::mutex> hold(m_shared->lock);
    // Listed before the broker is asked, since MachineDone may run on another thread before the
    // call returns; inserting later could leave an ended wait in the list.
    m_shared->waits.insert(wait);
  }
  try {
    m_broker.TakeFirstAsync(
        machineLists, timeout,
        [shared = m_shared, wait](CapacityBroker::Grant grant, std::exception_ptr refusal) {
          MachineDone(shared, wait, std::move(grant), std::move(refusal));
        },
        &wait->machineCancel);
  } catch (...) {
    {
      // The broker took no wait, so the completion will not be called. The list entry and the
      // waker are undone here, as End would have done.
      std::lock_guard<std::mutex> hold(m_shared->lock);
      m_shared->waits.erase(wait);
    }
    if (wait->hooked) {
      cancellation->Remove(wait->waker);
    }
    throw;
  }
}

void FarmBroker::Split(const std::vector<Request>& requests, std::vector<std::size_t>& machine,
                       std::vector<std::size_t>& farm) const {
  // A kind that the broker's table lacks counts as the farm's, a misspelled machine kind included.
  for (std::size_t position = 0; position < requests.size(); ++position) {
    (m_machineKinds.count(requests[position].type) != 0 ? machine : farm).push_back(position);
  }
}

std::unique_ptr<TieredGrant> FarmBroker::Take(const std::vector<Request>& requests) {
  std::vector<std::size_t> machinePositions;
  std::vector<std::size_t> farmPositions;
  Split(requests, machinePositions, farmPositions);
  boost::intrusive_ptr<CapacityBroker::BusyResource> machine;
  if (!machinePositions.empty()) {
    machine = m_broker.Take(Part(requests, machinePositions));
  }
  // A refusal of the farm part drops `machine`, whose units go back.
  std::unique_ptr<FarmGrant> farm;
  if (!farmPositions.empty()) {
    farm = m_farm.Take(Part(requests, farmPositions));
  }
  return Joined(requests.size(), machinePositions, std::move(machine), farmPositions, std::move(farm));
}

std::unique_ptr<TieredGrant> FarmBroker::TakeFor(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                                                 TakeCancellation* cancellation, FarmCancellation* farmCancellation) {
  // Fixed before the machine's wait, so that wait uses up part of the same timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::size_t> machinePositions;
  std::vector<std::size_t> farmPositions;
  Split(requests, machinePositions, farmPositions);
  boost::intrusive_ptr<CapacityBroker::BusyResource> machine;
  if (!machinePositions.empty()) {
    machine = m_broker.TakeFor(Part(requests, machinePositions), timeout, cancellation);
  }
  std::unique_ptr<FarmGrant> farm;
  if (!farmPositions.empty()) {
    // The farm refuses a wait with no time left as Take does: at once.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    farm = m_farm.TakeFor(Part(requests, farmPositions), timeout > std::chrono::nanoseconds::zero() ? left : timeout,
                          farmCancellation);
  }
  return Joined(requests.size(), machinePositions, std::move(machine), farmPositions, std::move(farm));
}

std::unique_ptr<TieredGrant> FarmBroker::TakeFirst(const std::vector<std::vector<Request>>& alternatives,
                                                   std::size_t& chosen) {
  if (alternatives.empty()) {
    throw std::invalid_argument("FarmBroker::TakeFirst needs at least one list");
  }
  std::exception_ptr preferred;
  // `chosen` is the loop's own counter: it names the granted list on return, and equals
  // alternatives.size() when none could be granted. Only NotEnoughResource moves on to the next
  // list; other exceptions leave at once.
  for (chosen = 0; chosen < alternatives.size(); ++chosen) {
    try {
      return Take(alternatives[chosen]);
    } catch (const NotEnoughResource&) {
      if (!preferred) {
        preferred = std::current_exception();
      }
    }
  }
  // Not null here: there is at least one list, and each one tried ended in a caught refusal.
  std::rethrow_exception(preferred);
}

}  // namespace Core
}  // namespace Quendix
