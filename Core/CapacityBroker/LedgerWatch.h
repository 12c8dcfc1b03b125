// Internal to the library: not for hosts; may change at any time.
//
// LedgerWatch brings what other processes do to this process's waits in
// ledger mode, while any are queued, with two threads:
//  - the death watch holds a process file descriptor (Linux's pidfd) for
//    each other live process of the table and sweeps the table as soon as
//    one of them ends, so that a dead holder's units reach the waiters in
//    about a millisecond; and every MachineLedger::kWaitSlice in any case,
//    for the processes that it cannot watch (another pid namespace, a
//    kernel without pidfds, Windows);
//  - the return watch sleeps on its process's wake word in the ledger for
//    the kinds of this process's asynchronous waits, which no thread of
//    theirs sleeps for, and lets them try when units of their kinds come
//    back anywhere.
// A TakeFor sleeps on that wake word itself and needs only the first.
//
// A process descriptor is opened for the pid that a slot records, which may
// have been reused: after opening it, the watch sweeps (reclaiming every
// slot whose byte lock is free) and keeps the descriptor only if the slot
// is still live with the same generation, so its process lived after the
// open and the descriptor is that process's.
//
// Lifetime: made with the ledger, Stop()ped before the ledger goes. Thread
// safety: Queued needs the broker's lock held, which the threads take to
// use the ledger; Stop must be called without it.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERWATCH_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERWATCH_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/ThreadWake.h"
#include "Core/CapacityBroker/WorkerThread.h"

namespace Quendix {
namespace Core {

class LedgerWatch {
 public:
  // The broker's side.
  class Owner {
   public:
    // Under the lock: whether any wait is queued in this process.
    virtual bool AnyQueued() noexcept = 0;
    // Under the lock: the kinds that this process's asynchronous waits ask
    // for, as table positions' bits.
    virtual unsigned int AsyncKinds() noexcept = 0;
    // Given the lock: lets the asynchronous waits try, then lets `lock` go
    // and posts what ended.
    virtual void ServeReturns(std::unique_lock<std::recursive_mutex>& lock) noexcept = 0;

   protected:
    ~Owner() = default;
  };

  LedgerWatch(std::recursive_mutex& lock, MachineLedger& ledger, Owner& owner);
  LedgerWatch(const LedgerWatch&) = delete;
  LedgerWatch& operator=(const LedgerWatch&) = delete;
  // Stop() must have been called.
  ~LedgerWatch();

  // Under the lock: a wait was queued, asynchronous for `asyncKinds` (0 for
  // a TakeFor). Starts the threads the first time. Throws
  // std::system_error and std::bad_alloc.
  void Queued(unsigned int asyncKinds);
  // Without the lock: ends the threads.
  void Stop() noexcept;

 private:
  class Deaths;

  void WatchDeaths() noexcept;
  void WatchReturns() noexcept;

  std::recursive_mutex& m_lock;
  MachineLedger& m_ledger;
  Owner& m_owner;
  // Guarded by m_lock:
  bool m_stopping = false;
  // The kinds that the return watch sleeps for on the wake word; 0 while
  // it sleeps on m_returnWake.
  unsigned int m_sleepingFor = 0;
  // What each thread sleeps on while no wait is queued (Windows: events,
  // which threads ended by the system at exit leave usable).
  ThreadWake m_deathWake;
  ThreadWake m_returnWake;
  std::unique_ptr<Deaths> m_deaths;
  std::unique_ptr<Internal::WorkerThread> m_deathThread;
  std::unique_ptr<Internal::WorkerThread> m_returnThread;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERWATCH_H
