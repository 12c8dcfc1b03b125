// Internal to the library: not for hosts; may change at any time.
//
// FarmTable is the farm budget's keys in etcd and the transactions on them:
// the capacities that an operator sets, the holds that grants write, the
// queue of waiters, and this process's view of them. FarmTable.cpp opens
// with the design: the keys, the transactions, the watch and the lease.
//
// Lifetime: shared by the FarmBudget that made it and every grant and wait
// of it, so that a grant may outlive its budget. Thread-safe: m_lock guards
// the cached view only, and no call to etcd is made under it.
#ifndef QUENDIX_CORE_FARM_FARMTABLE_H
#define QUENDIX_CORE_FARM_FARMTABLE_H

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Core/CapacityBroker/Request.h"
#include "Core/Farm/EtcdClient.h"
#include "Core/Farm/FarmAsyncWaits.h"
#include "Core/Farm/FarmHandOff.h"
#include "Core/Farm/FarmLease.h"
#include "Core/Farm/FarmOptions.h"
#include "Core/Farm/FarmWatch.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

// This process's place in the farm's queue: made by PrepareWait, put in
// etcd by the first TryGrant that does not grant it.
struct QueuedWait {
  std::string key;
  std::string kinds;  // the key's value
  std::vector<std::string> kindList;
  std::string id;            // "<lease>/<serial>": names the holds a give-back writes for it
  std::vector<Request> ask;  // written in its key; empty for a wait with alternatives
  std::shared_ptr<LeaseState> lease;
  // Its key's create revision: its turn; the largest number until queued.
  std::int64_t turn = std::numeric_limits<std::int64_t>::max();
  bool Queued() const { return turn != std::numeric_limits<std::int64_t>::max(); }
};

// What one attempt at a grant came to.
struct Outcome {
  enum class What { kGranted, kShort, kNever, kHeldBack };
  What what = What::kShort;
  // Granted: the records, the keys written, the grant's revision, the lease.
  std::vector<Request> records;
  std::vector<std::string> keys;
  std::int64_t revision = 0;
  std::shared_ptr<LeaseState> lease;
  // Not granted: the first request that could not be met, its kind's free
  // units and capacity; `revision` is then that of the view the answer came
  // from, the oldest of its kinds' and the queue's (held back: the newest
  // revision that the answer took into account, past which only a waiter's
  // leaving can change it).
  std::size_t failed = 0;
  unsigned int free = 0;
  unsigned int capacity = 0;
};

// The exception that a refused grant of `requests` throws: NotEnoughResource
// naming the first request that could not be met, with its kind's free units
// and capacity ("held back by earlier waiters" when it was).
std::exception_ptr Refusal(const std::vector<Request>& requests, const Outcome& outcome);

class FarmTable : public std::enable_shared_from_this<FarmTable> {
 public:
  // Checks `options` (std::invalid_argument) and opens nothing yet.
  explicit FarmTable(const FarmOptions& options);
  FarmTable(const FarmTable&) = delete;
  FarmTable& operator=(const FarmTable&) = delete;
  ~FarmTable();

  // One grant of `requests`, all or nothing, at one revision. With `queue`
  // it keeps the farm's order: it is held back by a waiter ahead of `wait`
  // (every waiter, when `wait` has no turn yet) that asks for one of its
  // kinds, and a grant takes `wait`'s key out of the queue. A `wait` not
  // queued yet is queued by the first transaction that reads a fresh view
  // (in the same transaction, so the view shows it). Throws
  // FarmUnavailable and EtcdError.
  Outcome TryGrant(const std::vector<Request>& requests, bool queue, QueuedWait* wait);
  // A waiter for the kinds of `requests`, under the current lease; not in
  // etcd yet. With `ask`, a give-back may hand it `requests` (FarmHandOff).
  QueuedWait PrepareWait(const std::vector<Request>& requests, bool ask);
  // Whether a give-back handed `wait` its grant, as the watch told; the
  // grant then in `outcome`.
  bool Handed(const QueuedWait& wait, Outcome& outcome);
  // Takes a queued waiter out of the queue, and gives back what a give-back
  // may have handed it meanwhile; later, should etcd be out of reach.
  void Dequeue(const QueuedWait& wait) noexcept;
  // Deletes the holds of a grant made at revision `granted`, in a
  // transaction that hands them, when it can, to the waiters at the queue's
  // head that they serve (FarmHandOff); later, should etcd be out of reach.
  void GiveBack(const std::vector<Request>& records, const std::vector<std::string>& keys, std::int64_t granted,
                const std::shared_ptr<LeaseState>& lease) noexcept;
  // Whether every key of a grant made at `revision` is still there.
  bool StillHeld(const std::vector<std::string>& keys, std::int64_t revision);
  // The capacity that etcd has for `kind`, 0 when none is set.
  unsigned int Capacity(const std::string& kind);
  void SetCapacity(const std::string& kind, unsigned int capacity);

  FarmWatch& Watch() { return m_watch; }
  FarmAsyncWaits& AsyncWaits() { return m_async; }
  FarmLease& Lease() { return m_lease; }
  std::uint64_t Calls() const { return m_client.Calls(); }

  // Kind names and namespaces: 1 to 64 of A-Z a-z 0-9 . _ -.
  static bool ValidName(const std::string& name);

 private:
  struct KindView {
    bool known = false;  // read from etcd at `revision`
    unsigned int capacity = 0;
    bool capacitySet = false;
    std::uint64_t used = 0;
    std::int64_t revision = 0;
    // The holds given back by this process since `revision` and already
    // taken off `used`, which the watch's count of deletions leaves out.
    std::set<std::string> givenBack;
  };
  using Waiter = HandOffWaiter;
  struct QueueView {
    bool known = false;
    std::int64_t revision = 0;
    std::vector<Waiter> waiters;
  };

  std::string HoldPrefix(const std::string& kind) const { return m_prefix + "hold/" + kind + "/"; }
  std::string CapacityKey(const std::string& kind) const { return m_prefix + "cap/" + kind; }
  std::string QueuePrefix() const { return m_prefix + "wait/"; }
  // The ranges that a fresh view reads, in the order Absorb expects.
  nlohmann::json ViewRanges(const std::vector<std::string>& kinds, bool queue) const;
  // Takes the answers to ViewRanges, read at `revision`, into the cache;
  // they start at responses[first].
  void Absorb(const std::vector<std::string>& kinds, bool queue, const nlohmann::json& responses, std::size_t first,
              std::int64_t revision);
  // A waiter as its key and value say.
  Waiter WaiterOf(std::int64_t turn, const std::string& key, const std::string& kinds) const;
  // The grant that `holds`, written for `wait` by a give-back, make.
  static Outcome HandedOutcome(const QueuedWait& wait, const std::vector<FarmWatch::Handed>& holds);
  // Whether the ranges of a transaction's answer show holds written for
  // `wait` by a give-back; the grant then in `outcome`.
  bool HandedIn(const nlohmann::json& answer, const QueuedWait& wait, Outcome& outcome) const;
  // Under m_lock: the compares and the writes of a give-back that hands
  // units on, appended to `compare` and `success`; false when it hands none.
  bool PlanHandOff(const std::vector<Request>& records, nlohmann::json& compare, nlohmann::json& success,
                   std::vector<std::string>& served);
  // The answer that the cached view gives `requests`, with `used` per kind
  // in place of the view's and the waiters of `left` gone; under m_lock.
  Outcome Decide(const std::vector<Request>& requests, bool queue, const QueuedWait* wait,
                 const std::map<std::string, std::uint64_t>& used, const std::set<std::string>& left) const;

  const std::string m_prefix;
  EtcdClient m_client;
  // Before the watch, whose thread drives them until the table's destructor
  // stops it.
  FarmAsyncWaits m_async;
  // Before the lease, whose thread wakes the waits when the lease is lost.
  FarmWatch m_watch;
  FarmLease m_lease;
  std::atomic<std::uint64_t> m_serial{0};   // names this process's holds and waits
  std::atomic<bool> m_watchStarted{false};  // by the first grant, so that a holder sees waiters join
  mutable std::mutex m_lock;
  std::map<std::string, KindView> m_kinds;  // guarded by m_lock
  QueueView m_queue;                        // guarded by m_lock
};

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMTABLE_H
