// CapacityBroker::SetCapacity, Close and the usage read that changes
// nothing; see CapacityChange.h.
#include "Core/CapacityBroker/CapacityChange.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/CountableResource.h"
#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/ICapacityChangeEvent.h"
#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/LedgerBudget.h"
#include "Core/CapacityBroker/WaitEngine.h"

namespace Quendix {
namespace Core {

// Changes what a living broker may grant, then tells waiters and handlers. A new capacity goes to
// the machine ledger first when there is one, and FollowLedgerCapacities brings the broker's table
// in line with it; without a ledger the table is written directly. Table updates and wake-ups
// happen under m_instanceLock, while handlers are called after that block ends, by a turn taken
// inside it. Closing sets a flag and then wakes the waiters.
void FollowLedgerCapacities(const MachineLedger& ledger,
                            const std::vector<boost::intrusive_ptr<IComputingResource>>& table) noexcept {
  const MachineLedger::Capacities& capacities = ledger.GetCapacities();
  const MachineLedger::Capacities& limits = ledger.GetLimits();
  for (std::size_t kind = 0; kind < table.size() && kind < capacities.size(); ++kind) {
    auto& resource = static_cast<CountableResource&>(*table[kind]);
    // With a ledger capacity of 8 and a limit of 3, this process's table holds 3.
    const unsigned int own = std::min(capacities[kind], limits[kind]);
    if (resource.GetCapacity() != own) {
      resource.SetCapacity(own);
    }
  }
}

void CapacityBroker::SetCapacity(const std::map<std::string, unsigned int>& capacities) {
  MachineLedger::Capacities values{};
  unsigned int kinds = 0;
  for (const auto& [type, capacity] : capacities) {
    const std::size_t kind = KindPosition(type);
    // Names are checked before the lock is taken, so one unknown name rejects the whole map with
    // nothing changed.
    if (kind >= m_resources.size()) {
      BOOST_THROW_EXCEPTION(std::invalid_argument("No resource kind is named '" + type + "'"));
    }
    values[kind] = capacity;
    // The mask tells a kind set to 0 from one not named, as both hold 0 in values.
    kinds |= KindBit(kind);
  }
  std::vector<Request> changed;
  changed.reserve(capacities.size());
  PostingTurns::Turn turn;
  {
    std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
    unsigned int grown = 0;
    if (m_waits->Ledger() != nullptr) {
      MachineLedger& ledger = m_waits->Ledger()->Machine();
      const MachineLedger::Capacities before = ledger.GetCapacities();
      ledger.SetCapacities(values, kinds);
      FollowLedgerCapacities(ledger, m_resources);
      for (std::size_t kind = 0; kind < m_resources.size(); ++kind) {
        // Growth is judged on the machine's capacity, not this process's share: going from 4 to 6
        // under a limit of 3 counts as grown although the table stays at 3.
        grown |= (kinds & KindBit(kind)) != 0 && values[kind] > before[kind] ? KindBit(kind) : 0u;
      }
    } else {
      for (std::size_t kind = 0; kind < m_resources.size(); ++kind) {
        if ((kinds & KindBit(kind)) != 0) {
          auto& resource = static_cast<CountableResource&>(*m_resources[kind]);
          // Compared before the write below, which replaces the old capacity.
          grown |= values[kind] > resource.GetCapacity() ? KindBit(kind) : 0u;
          resource.SetCapacity(values[kind]);
        }
      }
    }
    for (std::size_t kind = 0; kind < m_resources.size(); ++kind) {
      if ((kinds & KindBit(kind)) != 0) {
        Request record;
        record.type = m_resources[kind]->GetName();
        // Read back from the table, so in ledger mode handlers get the capped figure, not the one
        // asked for.
        record.amount = m_resources[kind]->GetCapacity();
        record.resourceIndex = static_cast<unsigned int>(kind);
        changed.push_back(record);
      }
    }
    if (grown != 0) {
      // As units coming back would: the first waiters of the kinds try, in
      // order (in ledger mode the ledger woke the machine's first waiters).
      m_waits->waiters.WakeFor(grown);
      m_waits->async.ServeReady(lock);
    }
    if (m_events.HasHandlers()) {
      // Taken under the lock, so turns follow the order of the changes.
      turn = m_waits->turns.Take();
    }
  }
  PostingTurns::Turn posting(std::move(turn));
  if (posting) {
    posting.Wait();
    m_events.Notify([changed](ICapacityBrokerEvent* handler) {
      if (auto* listener = dynamic_cast<ICapacityChangeEvent*>(handler)) {
        listener->OnCapacityChanged(changed);
      }
    });
  }
}

void CapacityBroker::Close() {
  // Only the first call gets past this; the flag is set before anyone is woken.
  if (m_waits->budget().closed.exchange(true)) {
    return;
  }
  // Waiters read the flag under the lock when they wake, as they read god
  // mode (see SetGodMode).
  std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
  m_waits->waiters.WakeAll();
  m_waits->async.ServeReady(lock);
}

bool CapacityBroker::IsClosed() const { return m_waits->budget().closed.load(); }

MachineUsage CapacityBroker::PeekMachineUsage() const {
  if (m_waits->Ledger() == nullptr) {
    return GetMachineUsage();
  }
  std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
  return m_waits->Ledger()->Machine().Usage(false);
}

}  // namespace Core
}  // namespace Quendix
