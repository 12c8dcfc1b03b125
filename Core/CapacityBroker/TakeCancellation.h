// TakeCancellation lets another thread end the waits of CapacityBroker::TakeFor
// (and its forms with alternatives and without a thread) early. Pass it to
// the wait and call Cancel() from wherever the job is given up: every wait
// that uses it ends with TakeCancelled, with nothing taken.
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
// once. Lifetime: it must outlive every TakeFor that it was passed to, and
// every asynchronous wait until its completion has run. One
// object may serve several waits, on several threads, at once.
#ifndef QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLATION_H
#define QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLATION_H

#include <memory>

#include "Core/CapacityBroker/CoreExport.h"

namespace Quendix {
namespace Core {

class QUENDIX_CORE_EXPORT TakeCancellation {
 public:
  TakeCancellation();
  TakeCancellation(const TakeCancellation&) = delete;
  TakeCancellation& operator=(const TakeCancellation&) = delete;
  // No wait may use it any more.
  ~TakeCancellation();

  // Cancels for good: every TakeFor waiting with it wakes and throws, and
  // every asynchronous wait with it completes with TakeCancelled. Thread-safe;
  // may be called from a subscriber's handler or a completion.
  void Cancel();

  // Whether Cancel has been called. Thread-safe.
  bool IsCancelled() const;

  // The flag and the waits that use it now: defined inside the library, so
  // that a host sees none of the waits' types, and opaque to hosts.
  struct State;

 private:
  const std::unique_ptr<State> m_state;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLATION_H
