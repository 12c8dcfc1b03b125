// Internal to the library: not for hosts; may change at any time.
//
// FarmLease keeps this process's one etcd lease alive. Every key the process
// writes in the farm (its holds, its waits, its node record) is bound to the
// lease, so etcd deletes them all when the lease runs out: that is how a dead
// or cut-off process's units come back. A keep-alive thread renews the lease
// every third of its time to live; it finds the lease lost when etcd answers
// that it is gone, or when no renewal was answered for a whole time to live
// counted from when the last answered one was sent (the server's count began
// no earlier, so the keys may be gone by then). A lost lease is told once to
// every grant made under it; the next grant gets a new lease.
//
// The thread also retries the deletes that failed while etcd was out of
// reach (a hold given back, a wait given up), so that a key never outlives
// its purpose by more than the outage; and revokes a lease found lost only
// by the clock, in case etcd still keeps it.
//
// Lifetime: owned by the budget's state; the destructor stops the thread and
// revokes the current lease. Thread-safe; m_lock guards the members so
// marked. Callbacks run on the keep-alive thread without the lock.
#ifndef QUENDIX_CORE_FARM_FARMLEASE_H
#define QUENDIX_CORE_FARM_FARMLEASE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Farm/EtcdClient.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

// One lease as etcd granted it, and who is to be told when it is lost.
class LeaseState {
 public:
  LeaseState(std::int64_t id, std::chrono::seconds ttl) : m_id(id), m_ttl(ttl) {}

  std::int64_t Id() const { return m_id; }
  std::chrono::seconds Ttl() const { return m_ttl; }
  bool Lost() const { return m_lost.load(); }
  // Calls `told` when the lease is lost, at once when it is already.
  void OnLost(std::function<void()> told);
  // Marks the lease lost and calls every callback once; true the first time.
  bool MarkLost();

 private:
  const std::int64_t m_id;
  const std::chrono::seconds m_ttl;
  std::atomic<bool> m_lost{false};
  std::mutex m_lock;
  std::vector<std::function<void()>> m_told;  // guarded by m_lock
};

class FarmLease {
 public:
  // `nodeKey` is written under each lease with `nodeValue`: who this
  // process is, for the farm's status. `lost` is called, on the thread,
  // after a lease was found lost and its grants told; `unanswered` after a
  // renewal that no member answered.
  FarmLease(EtcdClient& client, std::chrono::seconds ttl, std::string nodeKey, std::string nodeValue,
            std::function<void()> lost, std::function<void()> unanswered);
  FarmLease(const FarmLease&) = delete;
  FarmLease& operator=(const FarmLease&) = delete;
  ~FarmLease();

  // The lease that is alive, granting a new one after a loss. Throws
  // FarmUnavailable and EtcdError.
  std::shared_ptr<LeaseState> Current();
  // The current lease, alive or lost, or null before the first.
  std::shared_ptr<LeaseState> Latest();
  // Deletes `keys` as soon as etcd can be reached, unless `lease` is lost
  // by then (etcd deleted them with it).
  void DeleteLater(const std::shared_ptr<LeaseState>& lease, std::vector<std::string> keys);
  // Wakes the keep-alive thread for a renewal now: a call found the lease
  // gone.
  void CheckNow();

 private:
  struct PendingDelete {
    std::shared_ptr<LeaseState> lease;
    std::vector<std::string> keys;
  };

  std::shared_ptr<LeaseState> Grant();
  void KeepAlive();
  // One renewal; false when etcd could not be reached.
  bool Renew(const std::shared_ptr<LeaseState>& lease, std::chrono::steady_clock::time_point& lastAnswered);
  void Lose(const std::shared_ptr<LeaseState>& lease, bool byClock);
  void RetryDeletes();

  EtcdClient& m_client;
  const std::chrono::seconds m_askedTtl;
  const std::string m_nodeKey;
  const std::string m_nodeValue;
  const std::function<void()> m_lost;
  const std::function<void()> m_unanswered;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;                          // guarded by m_lock
  bool m_checkNow = false;                      // guarded by m_lock
  std::shared_ptr<LeaseState> m_lease;          // guarded by m_lock
  std::vector<PendingDelete> m_pendingDeletes;  // guarded by m_lock
  std::vector<std::int64_t> m_pendingRevokes;   // guarded by m_lock
  // When the last answered grant or renewal of m_lease was sent.
  std::chrono::steady_clock::time_point m_lastAnswered;  // guarded by m_lock
  std::thread m_thread;
};

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMLEASE_H
