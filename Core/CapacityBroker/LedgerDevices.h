// Internal to the library: not for hosts; may change at any time.
//
// The ledger's speed devices, which QUENDIX_PLAIN turns off for the
// benchmarks' rows beside the plain way (bench/ledger): the grant's check
// of only the kinds it touches, scans that stop at the slots used, plain
// stores for words written under the lock alone, no wake's system call for
// a slot with no sleeper, a single list not copied again, a wait's joining
// and leaving in the hold of the lock of its tries, the capacities followed
// into the process's table only when they moved (LedgerGrant.cpp), and
// the reasons of a poisoning kept off the grant's path (QUENDIX_LEDGER_COLD).
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERDEVICES_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERDEVICES_H

namespace Quendix {
namespace Core {

#if defined(QUENDIX_PLAIN)
constexpr bool kLedgerSpeedDevices = false;
#define QUENDIX_LEDGER_COLD
#else
constexpr bool kLedgerSpeedDevices = true;
#if defined(__GNUC__) || defined(__clang__)
#define QUENDIX_LEDGER_COLD __attribute__((noinline, cold))
#else
#define QUENDIX_LEDGER_COLD
#endif
#endif

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERDEVICES_H
