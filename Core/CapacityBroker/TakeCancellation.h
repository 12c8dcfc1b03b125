// TakeCancellation lets another thread end the waits of CapacityBroker::TakeFor
// early. Pass it to TakeFor and call Cancel() from wherever the job is given
// up: every wait that uses it wakes and throws TakeCancelled, with nothing
// taken.
//
//   TakeCancellation cancel;
//   std::thread job([&] {
//     try {
//       auto grant = broker->TakeFor(requests, std::chrono::seconds(30), &cancel);
//       Export(grant);
//     } catch (const TakeCancelled&) {
//       // given up, nothing taken
//     }
//   });
//   cancel.Cancel();
//   job.join();
//
// Once cancelled it stays cancelled: a TakeFor given it afterwards throws at
// once. Lifetime: it must outlive every TakeFor that it was passed to. One
// object may serve several waits, on several threads, at once.
#ifndef QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLATION_H
#define QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLATION_H

#include <atomic>
#include <mutex>

#include "Core/CapacityBroker/CoreExport.h"

namespace Quendix {
namespace Core {

class WaiterQueue;

class QUENDIX_CORE_EXPORT TakeCancellation {
 public:
  TakeCancellation() = default;
  TakeCancellation(const TakeCancellation&) = delete;
  TakeCancellation& operator=(const TakeCancellation&) = delete;
  // No TakeFor may be waiting with it any more.
  ~TakeCancellation() = default;

  // Cancels for good and wakes every TakeFor waiting with it. Thread-safe;
  // may be called from a subscriber's handler.
  void Cancel();

  // Whether Cancel has been called. Thread-safe.
  bool IsCancelled() const;

 private:
  // The queue of waiting calls, which cancels and wakes them.
  friend class WaiterQueue;

  std::atomic<bool> m_cancelled{false};
  // The lock of the queue that its waits joined; set by the first of them.
  // The lock guards the two below.
  std::atomic<std::recursive_mutex*> m_lock{nullptr};
  WaiterQueue* m_queue = nullptr;  // valid while m_waits is not 0
  unsigned int m_waits = 0;        // the waits that use it now
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLATION_H
