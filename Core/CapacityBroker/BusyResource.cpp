// The return path: a handle's last release (Free) and GiveBack put the
// units back in the broker's table (and the ledger's, in ledger mode) under
// the broker's lock, wake the waiters on those kinds and end the
// asynchronous waits that the units serve; once the lock is let go, they
// post OnFreed in its turn, then those waits' completions, so that a
// subscriber hears the return before the grant that it made possible.
#include "Core/CapacityBroker/BusyResource.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <glog/logging.h>

#include "Core/CapacityBroker/AsyncWaits.h"
#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/Inlining.h"
#include "Core/CapacityBroker/LockOrder.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/PostingTurns.h"
#include "Core/CapacityBroker/RecordsShare.h"
#include "Core/CapacityBroker/WaitEngine.h"
#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

namespace {

constexpr int kVerbosity = kGrantLinesVerbosity;

// Gives the units of `records` back to `table` and `budget` (the ledger's,
// in ledger mode), takes the turn to post their OnFreed when any came back and
// `heard` (someone subscribes), wakes the waiters that they may serve,
// writes the "] are freed." lines and ends the asynchronous waits that can
// be granted now, for the caller to post after its OnFreed (`served`). Given
// the broker's lock held: the woken threads draw only once it is free, so
// their OnTaken comes in a later turn than this OnFreed (LockOrder.h).
PostingTurns::Turn GiveUnitsBack(const BrokerLock& /*lock*/, const Table& table, WaiterQueue& waiters,
                                 PostingTurns& turns, AsyncWaits& async, Budget& budget, bool heard,
                                 const std::vector<Request>& records, AsyncWaits::Ended& served) {
  unsigned int returned = 0;
  for (const Request& record : records) {
    table[record.resourceIndex]->PutBack(record.amount);
    returned += record.amount;
  }
  if (returned != 0) {
    budget.Returned(records);
  }
  PostingTurns::Turn turn = returned != 0 && heard ? turns.Take() : PostingTurns::Turn();
  if (returned != 0 && !waiters.IsEmpty()) {
    unsigned int kinds = 0;
    for (const Request& record : records) {
      kinds |= record.amount != 0 ? KindBit(record.resourceIndex) : 0;
    }
    waiters.WakeFor(kinds);
  }
  if (VLOG_IS_ON(kVerbosity)) {
    for (const Request& record : records) {
      LogUnits(record, "] are freed.");
    }
  }
  if (waiters.HasReady()) {
    served = async.EndReady();
  }
  return turn;
}

// The call object of an OnFreed that carries a copy of `records`.
auto OnFreedCall(const std::vector<Request>& records) {
  return [records](ICapacityBrokerEvent* handler) { handler->OnFreed(records); };
}

// What the exception being handled says, for an ERROR line.
const char* CurrentExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, std::vector<Request> records, bool noFree)
    : m_owner(owner), m_requests(std::move(records)), m_noFree(noFree) {}

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, const Request* requests, std::size_t count)
    : m_owner(owner), m_requests(requests, requests + count), m_noFree(true) {}

CapacityBroker::BusyResource::~BusyResource() = default;

unsigned int CapacityBroker::BusyResource::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CapacityBroker::BusyResource::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CapacityBroker::BusyResource::Release() const {
#if defined(QUENDIX_PLAIN)
  const unsigned int left = m_refCount.ReleaseImpl();
#else
  // The only reference needs no atomic write to go: nobody can add one now.
  // The count's load sees every other owner's release first. A speed device,
  // off under QUENDIX_PLAIN.
  const unsigned int left = m_refCount.GetRefCountImpl() == 1 ? 0 : m_refCount.ReleaseImpl();
#endif
  if (left == 0) {
    // The references' hold on the memory goes with them; Free hands it on
    // to the OnFreed notification rather than drop it.
    if (m_noFree) {
      RecordsShare::AdoptingReferencesHold(*this);
    } else {
      m_owner->Free(*this);
    }
  }
  return left;
}

const std::vector<Request>& CapacityBroker::BusyResource::GetRecords() const {
  return m_held != nullptr ? *m_held : m_requests;
}

QUENDIX_FLATTEN void CapacityBroker::Free(const BusyResource& handle) noexcept {
  // The last OnFreed task takes this hold over; then the records may go as
  // soon as that task has run, so nothing after the posting reads them.
  RecordsShare hold = RecordsShare::AdoptingReferencesHold(handle);
  const std::vector<Request>& records = handle.m_held != nullptr ? *handle.m_held : handle.m_requests;
  // Posted as it goes, after this OnFreed, whose turn ends first.
  AsyncWaits::Ended served;
  BrokerLock lock(m_instanceLock);
  PostingTurns::Turn turn = GiveUnitsBack(lock, m_resources, m_waits->waiters, m_waits->turns, m_waits->async,
                                          m_waits->budget(), m_events.HasHandlers(), records, served);
  lock.unlock();
  if (turn) {
    turn.Wait();
    try {
      if (handle.m_held == nullptr) {
        m_events.NotifyShared(&ICapacityBrokerEvent::OnFreed, std::move(hold));
      } else {
        // What is left after GiveBack, which the records that the tasks
        // share no longer say.
        m_events.Notify(OnFreedCall(records));
      }
    } catch (...) {
      // Free runs in a destructor: the failure is reported, never thrown.
      LOG(ERROR) << "Returning units failed while posting OnFreed: " << CurrentExceptionText();
    }
  }
}

void CapacityBroker::BusyResource::GiveBack(const std::string& type, unsigned int units) {
  // One record per record lowered, with the units that it gave back.
  std::vector<Request> returned;
  unsigned int held = 0;
  AsyncWaits::Ended served;
  PostingTurns::Turn turn;
  if (m_owner != nullptr) {
    BrokerLock lock(m_instanceLock);
    for (const Request& record : GetRecords()) {
      held += record.type == type ? record.amount : 0;
    }
    if (units != 0 && units <= held) {
      // Rare enough to allocate under the lock, but before anything changes.
      if (m_held == nullptr) {
        m_held = std::make_unique<std::vector<Request>>(m_requests);
      }
      std::vector<Request>& records = *m_held;
      returned.reserve(records.size());
      unsigned int left = units;
      for (auto record = records.rbegin(); record != records.rend() && left != 0; ++record) {
        if (record->type == type && record->amount != 0) {
          returned.push_back(*record);
          returned.back().amount = std::min(left, record->amount);
          record->amount -= returned.back().amount;
          left -= returned.back().amount;
        }
      }
      std::reverse(returned.begin(), returned.end());
      if (!m_noFree) {
        WaitEngine& engine = *m_owner->m_waits;
        turn = GiveUnitsBack(lock, m_owner->m_resources, engine.waiters, engine.turns, engine.async, engine.budget(),
                             m_owner->m_events.HasHandlers(), returned, served);
      }
    }
  }
  if (units > held) {
    BOOST_THROW_EXCEPTION(ComputingResourceException()
                          << ComputingResourceException::TagResourceType(type)
                          << ComputingResourceException::TagRequestedAmount(units)
                          << TagDescription("the handle holds only " + std::to_string(held) + " units of the kind"));
  }
  if (turn) {
    turn.Wait();
    // Ended before the waits that these units served are posted, however
    // the posting goes.
    PostingTurns::Turn posting(std::move(turn));
    m_owner->m_events.Notify(OnFreedCall(returned));
  }
}

}  // namespace Core
}  // namespace Quendix
