// Internal to the library: not for hosts; may change at any time.
//
// MachineLedger::Locked, the scope of a hold of the table lock, for the
// ledger's own sources.
#ifndef QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGERLOCKED_H
#define QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGERLOCKED_H

#include "Core/CapacityBroker/MachineLedger.h"

namespace Quendix {
namespace Core {

// Holds the table lock for a scope; after a take-over from a dead holder,
// puts right what it left (Recover) first. The wakes that the hold bumped
// go out once the lock is given back.
class MachineLedger::Locked {
 public:
  explicit Locked(MachineLedger& ledger) : m_ledger(ledger) {
    const bool tookOver = m_ledger.m_lock.Take();
    LedgerReached(LedgerPoint::kLocked);
    if (tookOver) {
      try {
        m_ledger.Recover();
      } catch (...) {
        m_ledger.Release();
        throw;
      }
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { m_ledger.Release(); }

 private:
  MachineLedger& m_ledger;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGERLOCKED_H
