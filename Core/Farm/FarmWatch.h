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
// The stream starts at the process's first grant or wait, from etcd's
// revision then (a stream from a past revision waits for etcd's catch-up
// loop, 100 ms, before it delivers); a view read before it is not brought up
// to date by it, since what came between is unknown. A stream that ends
// after etcd made it (a member restarted, a connection cut) is opened again
// at once, at the next endpoint, from the revision after the last it told,
// and the waits sleep on through it. The stream is broken only when no
// endpoint makes one; the waits are then woken once to ask etcd themselves
// (a wait whose request etcd answers sleeps on, until the stream is back or
// its deadline). When etcd has compacted the revision that a stream resumes
// from, it says so; the stream starts again from now, and every wait reads
// the farm again, as at the start.
//
// For a give-back that hands its units to the queue's head in its own
// transaction (FarmTable::GiveBack), the watch keeps too, lately, the holds
// written per kind and the waiters that joined the queue, so that a view read
// at R can be brought up to what the stream has told; and the holds that
// such a give-back wrote for a waiter, so that the waiter finds its grant
// made without asking etcd.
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
#include <cstddef>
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
  // stream broke since the break numbered `breaksSeen` (kBroken, the break's
  // number then in it: the caller asks etcd whether it is there, and sleeps
  // on, to the stream's return, when it is), `deadline` passes (kTimedOut),
  // or `asked` returns true after a Wake() (kAsked). Starts the stream when
  // it is not running.
  Woken WaitAfter(std::int64_t revision, const std::vector<std::string>& kinds,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& asked,
                  std::uint64_t& breaksSeen);
  // Wakes every wait, to look at what `asked` watches.
  void Wake();
  // A waiter that joined the queue, as the stream told it.
  struct Joined {
    std::int64_t turn;
    std::string key;
    std::string kinds;  // the key's value
  };
  // A hold that a give-back wrote for a waiter: request `index` of its ask.
  struct Handed {
    std::string key;
    std::size_t index;
    std::uint64_t units;
    std::int64_t revision;
  };
  // Into `used`, the units of `kind` held now, from `used` at `revision`,
  // less the holds that existed then and were deleted since (but the keys
  // in `counted`), plus those written since and not deleted; into `through`
  // the revision up to which that holds. False when the watch cannot tell.
  bool HeldThrough(const std::string& kind, std::int64_t revision, const std::set<std::string>& counted,
                   std::uint64_t& used, std::int64_t& through);
  // Into `joined`, the waiters that joined after `revision`; false when the
  // watch cannot tell.
  bool JoinedSince(std::int64_t revision, std::vector<Joined>& joined);
  // The holds written for the waiter `id` ("<lease>/<serial>") by a
  // give-back, taken out of the watch's record; false when none was seen.
  bool TakeHanded(const std::string& id, std::vector<Handed>& holds);
  // Waits up to `deadline` for the stream to be there; false when it is not.
  bool WaitStarted(std::chrono::steady_clock::time_point deadline);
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
  // The number of the stream's latest break while it is broken, else 0.
  std::uint64_t Broken();
  // Told that a request of the process found no member: while broken, that
  // counts as a break anew, so that a wait that found etcd there at the
  // break asks it again, and finds it gone.
  void Unanswered();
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
  enum class Ended { kStopped, kEnded, kFailed, kCompacted };
  // Reads the stream until it ends or Stop: kEnded when it ended after etcd
  // made it, kFailed when no stream was made, kCompacted when etcd no longer
  // has the revision it resumed from.
  Ended Stream(std::int64_t from);
  void Take(const std::string& message);
  // Records a hold's put, `tail` its key after P hold/; under m_lock.
  void RecordWritten(const std::string& tail, const std::string& key, const std::string& value, std::int64_t revision,
                     bool created);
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
  std::uint64_t m_breaks = 0;                   // guarded by m_lock; how often it broke
  bool m_created = false;                       // guarded by m_lock; the stream under way was made
  bool m_compacted = false;                     // guarded by m_lock; the one under way was compacted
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
  struct Written {
    std::int64_t revision;
    std::uint64_t units;
    std::string key;
  };
  struct WrittenLog {
    std::deque<Written> recent;
    std::int64_t droppedThrough = 0;
  };
  std::map<std::string, WrittenLog> m_written;          // guarded by m_lock; holds written, per kind
  std::deque<Joined> m_joined;                          // guarded by m_lock; waiters that joined lately
  std::int64_t m_joinedDroppedThrough = 0;              // guarded by m_lock
  std::map<std::string, std::vector<Handed>> m_handed;  // guarded by m_lock; by waiter id
  std::deque<std::string> m_handedOrder;                // guarded by m_lock; oldest first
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
