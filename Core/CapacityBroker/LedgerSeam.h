// Internal to the library: not for hosts; may change at any time.
//
// The points inside the ledger's table lock where a process may die half
// way through a change, named so that the ledger's tests can end a helper
// process at each one and check that every other process recovers (the
// kill tests). The library's build calls nothing there: LedgerReached is
// empty and inlined away. A test program that compiles the ledger's sources
// with QUENDIX_LEDGER_SEAM defined supplies its own LedgerReached.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERSEAM_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERSEAM_H

namespace Quendix {
namespace Core {

enum class LedgerPoint {
  kLocked,        // the lock was just taken
  kBetweenKinds,  // a grant wrote a slot's count and not yet the header's
  kReclaiming,    // a dead slot's counts are half cleared
  kBeforeUnlock,  // a grant is written whole
};

#if defined(QUENDIX_LEDGER_SEAM)
void LedgerReached(LedgerPoint point);
#else
inline void LedgerReached(LedgerPoint) {}
#endif

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERSEAM_H
