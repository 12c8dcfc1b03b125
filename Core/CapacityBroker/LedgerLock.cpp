// The ledger's table lock, and taking it over from a dead holder: see
// LedgerLock.h for the design.
#include "Core/CapacityBroker/LedgerLock.h"

#include <glog/logging.h>

namespace Quendix {
namespace Core {

bool LedgerLock::TakeWaiting() {
  std::atomic<std::uint32_t>& word = *m_word;
  std::uint32_t mark = 0;
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & kLockHolderMask) == 0) {
      if (word.compare_exchange_weak(seen, TakenBy(seen, mark), std::memory_order_acquire, std::memory_order_relaxed)) {
        return false;
      }
      continue;
    }
    // Held: marked contended, and slept on. (A spin before the sleep bought
    // no contended throughput and cost system calls, measured with
    // bench/ledger.)
    if ((seen & kLockContended) == 0 &&
        !word.compare_exchange_weak(seen, seen | kLockContended, std::memory_order_relaxed)) {
      continue;
    }
    seen |= kLockContended;
    // Others may sleep too: this process takes the lock marked, so that its
    // unlock wakes the next.
    mark = kLockContended;
    LedgerFile::Wait(word, seen, kHolderCheck);
    const std::uint32_t now = word.load();
    if ((now | kLockContended) == seen) {
      // The same holding for a whole check: has its holder died?
      const std::uint32_t holder = (seen & kLockHolderMask) - 1;
      if (holder >= m_slots || holder == m_slot || !m_file.SlotHeld(holder)) {
        std::uint32_t expected = now;
        if (word.compare_exchange_strong(expected, TakenBy(now, kLockContended), std::memory_order_acquire)) {
          LOG(WARNING) << "Took the lock of the ledger " << m_file.Path() << " over from a dead process";
          return true;
        }
      }
    }
    seen = word.load(std::memory_order_relaxed);
  }
}

}  // namespace Core
}  // namespace Quendix
