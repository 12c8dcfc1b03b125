// FarmCancellation lets another thread end farm waits early (FarmBudget's
// and FarmBroker's TakeFor, TakeAsync and TakeFirstAsync):
// pass it to the wait and call Cancel(); every wait that uses it ends with
// TakeCancelled, with nothing taken and its place in the farm's queue given
// up.
//
// Once cancelled it stays cancelled: a wait given it afterwards throws at
// once. Lifetime: it must outlive every wait it was passed to. One object may
// serve several waits, on several threads, at once; its lock guards the list
// of the waits' wake-ups.
#ifndef QUENDIX_CORE_FARM_FARMCANCELLATION_H
#define QUENDIX_CORE_FARM_FARMCANCELLATION_H

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

#include "Core/Farm/FarmExport.h"

namespace Quendix {
namespace Core {

class FarmBroker;
class FarmBudget;
namespace FarmDetail {
class FarmAsyncWaits;
}  // namespace FarmDetail

class QUENDIX_FARM_EXPORT FarmCancellation {
 public:
  FarmCancellation() = default;
  FarmCancellation(const FarmCancellation&) = delete;
  FarmCancellation& operator=(const FarmCancellation&) = delete;
  ~FarmCancellation() = default;

  // Cancels for good and wakes every wait that uses it. Thread-safe.
  void Cancel();

  // Whether Cancel has been called. Thread-safe.
  bool IsCancelled() const;

 private:
  friend class FarmBroker;
  friend class FarmBudget;
  friend class FarmDetail::FarmAsyncWaits;
  using Wakers = std::list<std::function<void()>>;

  // A wait's wake-up, called by Cancel until Remove()d; under m_lock.
  Wakers::iterator Add(std::function<void()> wake);
  void Remove(Wakers::iterator waker);

  std::atomic<bool> m_cancelled{false};
  std::mutex m_lock;
  Wakers m_wakers;  // guarded by m_lock
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMCANCELLATION_H
