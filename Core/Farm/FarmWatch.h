// Internal to the library: not for hosts; may change at any time.
//
// FarmWatch holds one etcd watch stream on the farm's keys for as long as
// this process has farm waits, and tells the waits what changed: for each
// kind, the latest revision at which units of it came back (a hold deleted,
// given back or dropped with a lease) or its capacity changed, and the latest
// revision at which a waiter left the queue. A wait that read the farm at
// revision R sleeps until one of those passes R for a kind it asks for; then
// it reads again. Nothing polls: the stream is etcd's push.
//
// The watch also keeps, per kind, the recent deletions of holds with the
// units they held (etcd sends the deleted key's last value): a wait woken by
// a give-back counts them against its cached view and goes straight to the
// grant's transaction, without reading the farm again. And it keeps the
// waiters that left lately, so that a wait held back by an earlier one knows
// that it still is without reading the queue again, and sleeps until one
// leaves.
//
// The stream starts at the first wait, from etcd's revision then (a stream
// from a past revision waits for etcd's catch-up loop, 100 ms, before it
// delivers); that wait reads the farm once more, since what came between its
// view and the stream is unknown. After a break the stream resumes where it
// stopped (etcd keeps the history until it is compacted); while it is
// broken, waits are woken so that they find etcd unreachable.
//
// The stream's thread also drives the waits that no thread holds
// (FarmAsyncWaits): it calls the driver after every read of the stream, when
// kicked, and when the time the driver last asked for comes, so an
// asynchronous wait costs no thread of its own.
//
// Lifetime: owned by the budget's state; Stop or the destructor ends the
// stream. Thread-safe; m_lock guards the members so marked.
#ifndef QUENDIX_CORE_FARM_FARMWATCH_H
#define QUENDIX_CORE_FARM_FARMWATCH_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Farm/EtcdClient.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

class FarmWatch {
 public:
  enum class Woken { kChanged, kBroken, kTimedOut, kAsked };

  // Watches every key that starts with `prefix`, at `client`'s endpoints.
  FarmWatch(const EtcdClient& client, std::string prefix);
  FarmWatch(const FarmWatch&) = delete;
  FarmWatch& operator=(const FarmWatch&) = delete;
  ~FarmWatch();

  // Sleeps until units of one of `kinds` came back, or a capacity of theirs
  // changed, or a waiter left, after `revision` (kChanged; at once when the
  // stream began after it, since what came between is unknown); until the
  // stream is broken (kBroken), `deadline` passes (kTimedOut), or `asked`
  // returns true after a Wake() (kAsked). Starts the stream when it is not
  // running.
  Woken WaitAfter(std::int64_t revision, const std::vector<std::string>& kinds,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& asked);
  // Wakes every wait, to look at what `asked` watches.
  void Wake();
  // Runs `drive` on the stream's thread after each read of the stream, after
  // each Kick, and at the time that it returns (time_point::max(): none).
  // Set once, before the stream starts.
  void SetDriver(std::function<std::chrono::steady_clock::time_point()> drive);
  // Starts the stream when it is not running.
  void Start();
  // Makes the stream's thread run the driver soon.
  void Kick();
  // Ends the stream and joins its thread; the driver is not called after.
  void Stop();
  // What WaitAfter would wake for now, without sleeping: true when units of
  // one of `kinds` came back, a capacity of theirs changed or a waiter left
  // after `revision`.
  bool ChangedAfter(std::int64_t revision, const std::vector<std::string>& kinds);
  // Whether the stream is broken now.
  bool Broken();
  // Into `units`, the units of holds of `kind` that existed at `revision`
  // and were deleted since, leaving out the keys in `counted`; false when
  // the watch cannot tell (not running since `revision`, broken, or its
  // record of that time dropped).
  bool FreedSince(const std::string& kind, std::int64_t revision, const std::set<std::string>& counted,
                  std::uint64_t& units);
  // Into `keys`, the waiters' keys deleted since `revision`, and into
  // `through` the revision up to which the watch has told; false when it
  // cannot tell, as FreedSince.
  bool LeftSince(std::int64_t revision, std::set<std::string>& keys, std::int64_t& through);

 private:
  void Run();
  // Reads the stream until it ends or Stop; false when it broke.
  bool Stream(std::int64_t from);
  void Take(const std::string& message);
  // ChangedAfter under m_lock.
  bool ChangedLocked(std::int64_t revision, const std::vector<std::string>& kinds) const;
  // Runs the driver, without m_lock; the time that it asks to be run again.
  std::chrono::steady_clock::time_point Drive();

  const std::vector<std::string> m_endpoints;
  const std::chrono::milliseconds m_timeout;
  const std::string m_prefix;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_running = false;                       // guarded by m_lock
  bool m_stop = false;                          // guarded by m_lock
  bool m_broken = false;                        // guarded by m_lock
  bool m_kicked = false;                        // guarded by m_lock
  std::int64_t m_start = 0;                     // guarded by m_lock; the stream's first revision, 0 before it
  std::int64_t m_seen = 0;                      // guarded by m_lock; all before it seen
  std::int64_t m_waiterLeft = 0;                // guarded by m_lock
  std::map<std::string, std::int64_t> m_kinds;  // guarded by m_lock
  struct Freed {
    std::int64_t revision;
    std::int64_t created;
    std::uint64_t units;
    std::string key;
  };
  struct FreedLog {
    std::deque<Freed> recent;
    std::int64_t droppedThrough = 0;  // the newest revision dropped from `recent`
  };
  std::map<std::string, FreedLog> m_freed;  // guarded by m_lock
  struct Left {
    std::int64_t revision;
    std::string key;
  };
  std::deque<Left> m_left;                // guarded by m_lock; the waiters' keys deleted lately
  std::int64_t m_leftDroppedThrough = 0;  // guarded by m_lock
  std::function<std::chrono::steady_clock::time_point()> m_drive;  // set before the thread starts
  void* m_multi = nullptr;                                         // the stream's CURLM, made once; woken by Stop
  std::size_t m_endpointAt = 0;                                    // the stream's endpoint; used by its thread only
  std::thread m_thread;
};

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMWATCH_H
