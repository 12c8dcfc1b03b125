/*
 * Keeps one etcd lease alive for the process and tells its users when it is lost. Current grants a
 * lease on first need or after a loss; the thread started by the constructor renews it, judges its
 * loss by etcd's answer or by the local clock, and retries queued deletes and revokes on each
 * pass. m_lock guards the lease pointer, the flags and the queues, and is released around calls to
 * etcd and around the loss callbacks.
 */
#include "Core/Farm/FarmLease.h"

#include <random>
#include <string>
#include <unistd.h>
#include <utility>

#include <glog/logging.h>

#include "Core/Farm/FarmUnavailable.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

namespace {

// How often the thread looks for deletes to retry while no lease is held.
constexpr std::chrono::milliseconds kIdleSlice{500};

// A lease id of 63 random bits, never 0: etcd takes 0 as "choose one". The
// generator is seeded again in a forked child, which would else draw its
// parent's ids.
std::int64_t LeaseId() {
  static std::mutex lock;
  static std::mt19937_64 random;
  static pid_t seededFor = 0;
  std::lock_guard<std::mutex> hold(lock);
  if (seededFor != getpid()) {
    seededFor = getpid();
    std::seed_seq seed{std::random_device{}(), std::random_device{}(), static_cast<unsigned int>(seededFor),
                       static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count())};
    random.seed(seed);
  }
  std::int64_t id = 0;
  while (id == 0) {
    // The shift clears the top bit, so the cast never gives a negative id.
    id = static_cast<std::int64_t>(random() >> 1U);
  }
  return id;
}

}  // namespace

// The flag is read under the lock that MarkLost sets it under, so a callback is either queued in
// time for MarkLost to take it or run here, never missed or run twice.
void LeaseState::OnLost(std::function<void()> told) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_lost.load()) {
      m_told.push_back(std::move(told));
      return;
    }
  }
  told();
}

// True only for the first caller, which lets Lose report a loss once. The callbacks run after the
// lock is released, so they may call OnLost.
bool LeaseState::MarkLost() {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_lost.exchange(true)) {
      return false;
    }
    told.swap(m_told);
  }
  for (const std::function<void()>& tell : told) {
    tell();
  }
  return true;
}

FarmLease::FarmLease(EtcdClient& client, std::chrono::seconds ttl, std::string nodeKey, std::string nodeValue,
                     std::function<void()> lost, std::function<void()> unanswered)
    : m_client(client),
      m_askedTtl(ttl),
      m_nodeKey(std::move(nodeKey)),
      m_nodeValue(std::move(nodeValue)),
      m_lost(std::move(lost)),
      m_unanswered(std::move(unanswered)) {
  // Started last, since KeepAlive uses the members set above.
  m_thread = std::thread([this] { KeepAlive(); });
}

FarmLease::~FarmLease() {
  std::shared_ptr<LeaseState> lease;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    lease = m_lease;
  }
  m_wake.notify_all();
  // Joined before the revoke, so that no renewal or retry runs beside it. Revoking also makes etcd
  // delete the keys bound to the lease.
  m_thread.join();
  if (lease && !lease->Lost()) {
    try {
      m_client.Call("/v3/lease/revoke", {{"ID", std::to_string(lease->Id())}});
    } catch (const std::exception& error) {
      LOG(WARNING) << "The farm lease " << EtcdClient::Hex(lease->Id())
                   << " could not be revoked; etcd drops it when it runs out: " << error.what();
    }
  }
}

// Makes no request: the result may be null or a lease already lost, unlike Current's.
std::shared_ptr<LeaseState> FarmLease::Latest() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lease;
}

std::shared_ptr<LeaseState> FarmLease::Current() {
  std::unique_lock<std::mutex> hold(m_lock);
  if (m_lease && !m_lease->Lost()) {
    return m_lease;
  }
  // Grant waits on the network and takes m_lock itself, so it must run unlocked.
  hold.unlock();
  // Two threads may both grant after a loss; the one that comes second
  // revokes its own, so that every key of the process shares one lease.
  std::shared_ptr<LeaseState> granted = Grant();
  hold.lock();
  if (m_lease && !m_lease->Lost()) {
    m_pendingRevokes.push_back(granted->Id());
    return m_lease;
  }
  m_lease = granted;
  m_checkNow = false;
  return granted;
}

std::shared_ptr<LeaseState> FarmLease::Grant() {
  // Taken before sending, so that the local clock runs out no later than etcd's. With a time to
  // live of 10 s and a grant that etcd makes 2 s after this, the lease counts as lost here at 10 s
  // and ends there at 12 s.
  const auto sent = std::chrono::steady_clock::now();
  // The id is chosen here, so that a grant sent again to the next member,
  // after one that timed out but granted it, finds it there and makes no
  // second lease that nothing uses.
  const std::int64_t asked = LeaseId();
  std::int64_t id = 0;
  std::int64_t ttl = 0;
  try {
    const nlohmann::json answer =
        m_client.Call("/v3/lease/grant", {{"ID", std::to_string(asked)}, {"TTL", std::to_string(m_askedTtl.count())}});
    id = EtcdClient::Number(answer, "ID");
    ttl = EtcdClient::Number(answer, "TTL");
  } catch (const EtcdError& error) {
    if (std::string(error.what()).find("lease already exists") == std::string::npos) {
      throw;
    }
    // The time to live is asked for, because etcd may have granted another than the one requested.
    const nlohmann::json answer = m_client.Call("/v3/lease/timetolive", {{"ID", std::to_string(asked)}});
    id = asked;
    ttl = EtcdClient::Number(answer, "grantedTTL");
  }
  if (id == 0 || ttl <= 0) {
    BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription("etcd granted no lease (id " + std::to_string(id) +
                                                              ", time to live " + std::to_string(ttl) + ")"));
  }
  auto lease = std::make_shared<LeaseState>(id, std::chrono::seconds(ttl));
  // Bound to the lease, so the node's key disappears together with it.
  m_client.Call("/v3/kv/put", {{"key", EtcdClient::Encode(m_nodeKey + EtcdClient::Hex(id))},
                               {"value", EtcdClient::Encode(m_nodeValue)},
                               {"lease", std::to_string(id)}});
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lastAnswered = sent;
  }
  return lease;
}

// Makes no call to etcd itself: the thread sends the deletes on its next pass, which the flag
// starts at once. The lease goes along so that RetryDeletes can drop the entry after a loss.
void FarmLease::DeleteLater(const std::shared_ptr<LeaseState>& lease, std::vector<std::string> keys) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pendingDeletes.push_back({lease, std::move(keys)});
    m_checkNow = true;
  }
  m_wake.notify_all();
}

void FarmLease::CheckNow() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_checkNow = true;
  }
  m_wake.notify_all();
}

void FarmLease::KeepAlive() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_stop) {
    const std::shared_ptr<LeaseState> lease = m_lease && !m_lease->Lost() ? m_lease : nullptr;
    // A third of the time to live leaves room for failures: with 15 s, renewals go out about 5 s
    // and 10 s after the last answered one, and if both fail the check at 15 s declares the loss.
    const std::chrono::milliseconds slice =
        lease ? std::chrono::duration_cast<std::chrono::milliseconds>(lease->Ttl()) / 3 : kIdleSlice;
    m_wake.wait_for(hold, slice, [this] { return m_stop || m_checkNow; });
    if (m_stop) {
      break;
    }
    m_checkNow = false;
    // Read again, because Current may have stored a new lease during the wait.
    const std::shared_ptr<LeaseState> current = m_lease && !m_lease->Lost() ? m_lease : nullptr;
    auto lastAnswered = m_lastAnswered;
    hold.unlock();
    if (current) {
      // A process stopped past its lease learns it here before anything
      // else, from its own clock.
      if (std::chrono::steady_clock::now() - lastAnswered >= current->Ttl()) {
        Lose(current, true);
      } else if (Renew(current, lastAnswered)) {
        std::lock_guard<std::mutex> relock(m_lock);
        // m_lastAnswered belongs to m_lease, so a renewal of a replaced lease must not move it.
        if (m_lease == current) {
          m_lastAnswered = lastAnswered;
        }
      }
    }
    RetryDeletes();
    hold.lock();
  }
}

// False does not always mean lost: when the call fails, the lease stays in use and KeepAlive's
// clock check decides later. Only an answer without time left ends it here.
bool FarmLease::Renew(const std::shared_ptr<LeaseState>& lease, std::chrono::steady_clock::time_point& lastAnswered) {
  const auto sent = std::chrono::steady_clock::now();
  try {
    const nlohmann::json answer = m_client.Call("/v3/lease/keepalive", {{"ID", std::to_string(lease->Id())}});
    const nlohmann::json& result = answer.contains("result") ? answer["result"] : answer;
    if (EtcdClient::Number(result, "TTL") <= 0) {
      Lose(lease, false);
      return false;
    }
    // The sending time, not the answer's, for the same reason as in Grant.
    lastAnswered = sent;
    return true;
  } catch (const FarmUnavailable& error) {
    LOG(WARNING) << "The farm lease " << EtcdClient::Hex(lease->Id()) << " was not renewed: " << error.what();
    m_unanswered();
    return false;
  } catch (const std::exception& error) {
    LOG(WARNING) << "The farm lease " << EtcdClient::Hex(lease->Id()) << " was not renewed: " << error.what();
    return false;
  }
}

// Call without m_lock, which is taken below and which `m_lost` may need.
void FarmLease::Lose(const std::shared_ptr<LeaseState>& lease, bool byClock) {
  if (!lease->MarkLost()) {
    return;
  }
  LOG(ERROR) << "The farm lease " << EtcdClient::Hex(lease->Id()) << " was lost ("
             << (byClock ? "no renewal answered for its time to live" : "etcd no longer has it")
             << "); the farm units held under it are no longer this process's.";
  m_lost();
  std::lock_guard<std::mutex> hold(m_lock);
  // After a loss by the clock etcd may still have the lease and count its units as held, so it is
  // revoked as soon as etcd answers.
  if (byClock) {
    m_pendingRevokes.push_back(lease->Id());
  }
}

void FarmLease::RetryDeletes() {
  std::vector<PendingDelete> deletes;
  std::vector<std::int64_t> revokes;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Swapped out so that the calls run unlocked; entries queued meanwhile wait for the next pass.
    deletes.swap(m_pendingDeletes);
    revokes.swap(m_pendingRevokes);
  }
  std::vector<PendingDelete> failedDeletes;
  std::vector<std::int64_t> failedRevokes;
  for (PendingDelete& pending : deletes) {
    // The keys go with their lease, so there is nothing left to delete.
    if (pending.lease && pending.lease->Lost()) {
      continue;
    }
    nlohmann::json operations = nlohmann::json::array();
    for (const std::string& key : pending.keys) {
      operations.push_back({{"request_delete_range", {{"key", EtcdClient::Encode(key)}}}});
    }
    try {
      m_client.Call("/v3/kv/txn", {{"success", operations}});
    } catch (const std::exception&) {
      failedDeletes.push_back(std::move(pending));
    }
  }
  for (const std::int64_t id : revokes) {
    try {
      m_client.Call("/v3/lease/revoke", {{"ID", std::to_string(id)}});
    } catch (const EtcdError&) {
      // Gone already.
    } catch (const std::exception&) {
      failedRevokes.push_back(id);
    }
  }
  // Failures are queued again without setting m_checkNow, so an unreachable etcd is tried once per
  // slice and not in a tight loop.
  if (!failedDeletes.empty() || !failedRevokes.empty()) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pendingDeletes.insert(m_pendingDeletes.end(), std::make_move_iterator(failedDeletes.begin()),
                            std::make_move_iterator(failedDeletes.end()));
    m_pendingRevokes.insert(m_pendingRevokes.end(), failedRevokes.begin(), failedRevokes.end());
  }
}

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix
