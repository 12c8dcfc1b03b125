// Internal to the library: not for hosts; may change at any time.
//
// FarmAsyncWaits keeps the farm waits that no thread holds
// (FarmBudget::TakeAsync and TakeFirstAsync). Each is a place in the farm's
// queue, as a TakeFor's, and ends once: granted, refused at its deadline or
// at once, cancelled, or refused when the budget closes. The watch's thread
// drives them (FarmWatch::SetDriver): each pass tries again the waits that
// the watch has news for (the units, capacities or waiters that their last
// answer depended on), those whose deadline passed or whose cancellation or
// lease loss came, and those not tried yet; so a wait costs no thread, and
// is woken by etcd's watch, never by polling. The tries, and the
// completions, run on that thread.
//
// A wait with alternatives asks for the kinds of all of them in the queue,
// and at each try takes the first list that can be granted; its refusal is
// the preferred list's.
//
// Lifetime: owned by the budget's state, which outlives the watch's thread.
// Close ends every wait; after it, new waits are refused at once.
// Thread-safety: every call from any thread; m_lock guards the list of waits
// and is never held while etcd is called or a completion runs (the lock
// order: m_lock, then the watch's).
#ifndef QUENDIX_CORE_FARM_FARMASYNCWAITS_H
#define QUENDIX_CORE_FARM_FARMASYNCWAITS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/CapacityBroker/Request.h"
#include "Core/Farm/FarmCancellation.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

class FarmTable;
struct Outcome;

class FarmAsyncWaits {
 public:
  // Told once: the grant's outcome and its list's position, or a refusal.
  using Done = std::function<void(Outcome* granted, std::size_t alternative, std::exception_ptr refusal)>;

  explicit FarmAsyncWaits(FarmTable& table);
  FarmAsyncWaits(const FarmAsyncWaits&) = delete;
  FarmAsyncWaits& operator=(const FarmAsyncWaits&) = delete;
  ~FarmAsyncWaits();

  // Adds a wait and kicks the watch's thread to try it. `cancellation`, when
  // given, must outlive `done`'s call. Throws std::bad_alloc.
  void Add(std::vector<std::vector<Request>> alternatives, std::chrono::nanoseconds timeout, Done done,
           FarmCancellation* cancellation);
  // One pass, on the watch's thread; the time of the next deadline.
  std::chrono::steady_clock::time_point Drive();
  // Refuses every wait with TakeCancelled ("the farm budget was destroyed"),
  // each leaving the queue; waits for a pass under way to end, unless it is
  // called from one (from a completion). Later Adds are refused at once.
  void Close();

 private:
  struct Wait;
  // Tries `wait` once when it is due; true when it ended, its refusal or
  // grant then in it.
  bool Step(Wait& wait, std::chrono::steady_clock::time_point now);
  static void Finish(Wait& wait);

  FarmTable& m_table;
  std::mutex m_lock;
  std::condition_variable m_passEnded;
  std::list<std::shared_ptr<Wait>> m_waits;  // guarded by m_lock
  bool m_closed = false;                     // guarded by m_lock
  bool m_driving = false;                    // guarded by m_lock
  std::thread::id m_driver;                  // guarded by m_lock; the thread of the pass under way
};

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMASYNCWAITS_H
