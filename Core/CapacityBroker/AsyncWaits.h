// Internal to the library: not for hosts; may change at any time.
//
// AsyncWaits keeps the waits that no thread holds (CapacityBroker::TakeAsync).
// Each is an AsyncWait in the broker's WaiterQueue, by the queue's rules, and
// ends once, under the broker's lock: granted, refused, cancelled or given
// up with the broker. Whoever ended it (a return, a cancellation, a deadline)
// takes a posting turn for it then, and once the lock is let go posts, in
// that turn, its OnTaken and its completion to the notification thread.
//
// One thread, started with the first wait, times every deadline: it sleeps
// on the broker's lock until the soonest, and hands the waits whose deadline
// passed to the queue's ready list for a last try. It also runs the
// completions that the notification thread refused to take. Returns that
// the broker does not see (in ledger mode, other processes') are brought to
// the waits by whoever watches for them (the ledger's watch), through the
// queue's wakes and ServeReady.
//
// In ledger mode a wait takes its place in the machine's queue as it joins
// the broker's (the Granter's Joining and Left).
//
// The broker's own rules, drawing units and announcing a grant, stay in the
// broker: AsyncWaits asks them of its Granter.
//
// Thread safety: each operation says whether it needs the broker's lock
// held; the waits' fields are guarded by it. The lock order: LockOrder.h.
#ifndef QUENDIX_CORE_CAPACITYBROKER_ASYNCWAITS_H
#define QUENDIX_CORE_CAPACITYBROKER_ASYNCWAITS_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/DeadlineHeap.h"
#include "Core/CapacityBroker/ModuleReference.h"
#include "Core/CapacityBroker/PostingTurns.h"
#include "Core/CapacityBroker/RequestList.h"
#include "Core/CapacityBroker/ThreadWake.h"
#include "Core/CapacityBroker/WaiterQueue.h"
#include "Core/CapacityBroker/WorkerThread.h"
#include "Core/Host/IComputingResource.h"

namespace Quendix {
namespace Core {

// One asynchronous wait, from TakeAsync until its completion has run. It
// keeps its requests in few bytes, kinds as table positions, since a host
// may leave a great many waiting; the broker spells them out for each try.
struct AsyncWait : QueuedWait {
  // One request, its kind a table position.
  struct Asked {
    unsigned int amount;
    unsigned int atLeast;
    std::uint16_t alternative;  // the position of its list among the alternatives
    std::uint8_t kind;          // kUnknownKind for a name that the table lacks
    bool allowPartial;
  };
  // The most alternatives that a wait may have.
  static constexpr std::size_t kMostAlternatives = 0xffff;
  static constexpr std::uint8_t kUnknownKind = 0xff;

  // Copies `count` alternatives (at most kMostAlternatives), their kinds
  // looked up by name (Kinds.h). Throws std::bad_alloc.
  AsyncWait(const RequestList* alternatives, std::size_t count, CapacityBroker::Completion&& done);

  // Sets the kinds that it asks for, as table positions, and makes its links
  // for them. Throws std::bad_alloc.
  void AskFor(unsigned int kindsAsked);

  // Spells every alternative out into `requests`, and says where each one
  // is in `lists`. Throws std::bad_alloc.
  void SpellOut(std::vector<Request>& requests, std::vector<RequestList>& lists) const;

  // The module of the code that started the wait, kept loaded until the
  // completion below is destroyed (declared first, so destroyed last).
  Internal::ModuleReference completionModule;
  CapacityBroker::Completion completion;
  // Not a vector, whose size and capacity would cost every wait 16 bytes.
  std::unique_ptr<Asked[]> asked;  // NOLINT(modernize-avoid-c-arrays)
  std::unique_ptr<Link[]> links;   // NOLINT(modernize-avoid-c-arrays)
  std::chrono::steady_clock::time_point deadline;
  std::uint32_t heapPosition = static_cast<std::uint32_t>(-1);  // in no heap
  std::uint32_t askedCount = 0;
  std::uint32_t alternativeCount = 0;
  bool queued = false;
  // Its deadline has passed, or it could never wait: the next try is the
  // last.
  bool expired = false;
  // Set by AsyncWaits::Stop once its completion is posted: it completes
  // with a refusal, its units given back.
  bool takenBack = false;
  // What it ended with, once it has: a grant, or a refusal.
  CapacityBroker::Grant grant;
  // Until then, the refusal of a request of the preferred list that names no
  // kind of the table, should the list have one.
  std::exception_ptr refusal;
  PostingTurns::Turn turn;
};

class AsyncWaits : public WaiterQueue::ReadyServer {
 public:
  // The broker's part in ending a wait.
  class Granter {
   public:
    // Under the lock: tries to grant `wait` (the last try when
    // `wait.expired`), or refuses it: sets its grant or its refusal. Returns
    // whether the wait has ended.
    virtual bool TryToEnd(AsyncWait& wait) noexcept = 0;
    // After the lock, in the wait's turn: posts OnTaken of the grant and
    // writes its lines. Throws what posting throws.
    virtual void Announce(const AsyncWait& wait) = 0;
    // Posts `task` to the notification thread. Throws what posting throws.
    virtual void Post(std::function<void()> task) = 0;
    // Under the lock: `wait` is about to join the queue, and Left when it
    // has left it. Joining throws what the ledger throws, and then the wait
    // does not join; it returns whether the wait must try once more when
    // queued (in ledger mode: a return elsewhere between its first try and
    // its joining woke nobody for it).
    virtual bool Joining(AsyncWait& wait) = 0;
    virtual void Left(AsyncWait& wait) noexcept = 0;
    // Under the lock, once `wait` has joined: whether it ends at once now
    // (its cancellation, or god mode). Cancel and SetGodMode look for queued
    // waits without the lock, and miss one that had not joined yet.
    virtual bool EndsAtOnce(const AsyncWait& wait) noexcept = 0;

   protected:
    ~Granter() = default;
  };

  // The ended waits that a caller posts once it has let the lock go.
  class Ended {
   public:
    Ended() = default;
    explicit Ended(AsyncWaits& owner) noexcept : m_owner(&owner) {}
    Ended(Ended&& other) noexcept : m_first(other.m_first), m_last(other.m_last), m_owner(other.m_owner) {
      other.m_first = other.m_last = nullptr;
    }
    // Adds the waits of `other` after its own, in their turns' order.
    Ended& operator=(Ended&& other) noexcept;
    // Posts what is left.
    ~Ended() { Post(); }

    // Posts each wait in its turn, in order. Without the lock held.
    void Post() noexcept {
      if (m_first != nullptr) {
        PostEach();
      }
    }

   private:
    friend class AsyncWaits;
    void PostEach() noexcept;

    QueuedWait* m_first = nullptr;
    QueuedWait* m_last = nullptr;
    AsyncWaits* m_owner = nullptr;  // set once it lists a wait
  };

  AsyncWaits(std::recursive_mutex& lock, WaiterQueue& waiters, PostingTurns& turns, Granter& granter)
      : m_lock(lock), m_waiters(waiters), m_turns(turns), m_granter(granter) {}
  AsyncWaits(const AsyncWaits&) = delete;
  AsyncWaits& operator=(const AsyncWaits&) = delete;
  // Stop() must have been called.
  ~AsyncWaits();

  // Under the lock: starts `wait`, which it owns from now on, until its
  // completion has run. Tries it at once (its last try when it expired
  // already), else queues it until `wait.deadline`. Starts the timing
  // thread first if it is not running. Throws std::bad_alloc,
  // std::system_error and what the Granter's Joining throws, and then
  // `wait` is still the caller's.
  Ended Start(std::unique_ptr<AsyncWait>& wait);

  // Ends the ready waits that can end, then lets `lock` go and posts them.
  void ServeReady(std::unique_lock<std::recursive_mutex>& lock) noexcept override;
  // Under the lock: ends the ready waits that can end, for the caller to
  // post once it has let the lock go.
  Ended EndReady() noexcept;

  // Under the lock: the kinds that queued waits ask for, as bits.
  unsigned int AskedKinds() const noexcept;

  // Ends every wait that is queued with `refusal`, and every wait whose
  // completion was posted and has not run yet, giving back the units of
  // those granted; stops the timing thread, running what it could not
  // post. Takes the lock. Only while no other thread calls the broker.
  void Stop(const std::exception_ptr& refusal) noexcept;

 private:
  // Takes `wait` out of the queue and the heap and lists it in `ended`,
  // with a turn to post it in.
  void End(AsyncWait& wait, Ended& ended) noexcept;
  // Posts `wait`'s announcement and completion in its turn.
  void PostOne(AsyncWait& wait) noexcept;
  // Runs `wait`'s completion and deletes it.
  static void Complete(AsyncWait* wait) noexcept;
  // The timing thread's body.
  void Time() noexcept;

  std::recursive_mutex& m_lock;
  WaiterQueue& m_waiters;
  PostingTurns& m_turns;
  Granter& m_granter;
  // Guarded by m_lock, up to m_timerWake:
  DeadlineHeap<AsyncWait> m_deadlines;
  // The queued waits that ask for each kind.
  std::array<unsigned int, kQueuedKinds> m_asking{};
  // Completions posted and not run yet, first posted first.
  QueuedWait* m_firstPosted = nullptr;
  QueuedWait* m_lastPosted = nullptr;
  // Completions that the notification thread would not take, for the
  // timing thread to run.
  QueuedWait* m_firstRefused = nullptr;
  QueuedWait* m_lastRefused = nullptr;
  bool m_stopping = false;
  ThreadWake m_timerWake;
  // Made under m_lock by the first wait; read by Stop.
  std::unique_ptr<Internal::WorkerThread> m_timer;
  // Set by a Stop that runs on the timing thread, inside a completion, after
  // which the thread leaves this object alone; shared with the thread.
  std::shared_ptr<bool> m_stoppedOnTimer;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_ASYNCWAITS_H
