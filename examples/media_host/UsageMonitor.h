// UsageMonitor is the host's subscriber: it keeps, per resource kind, the
// units in use as it hears of them through OnTaken and OnFreed, starting
// from the broker's usage snapshot, and the peak it saw.
//
// Its view lags the broker's: calls come on the broker's notification thread
// after the grant or return. Notifications of different threads are ordered
// as they were posted, so the monitor can hear a grant before the return
// that made room for it, and its peak can then pass the capacity for a
// moment. In god mode grants take nothing and no OnFreed comes, so the
// monitor counts the grants but not their units.
//
// Lifetime: subscribe it after constructing, and keep it alive until the
// broker is gone (the broker's destructor runs the notifications still
// queued). Thread-safe: the handlers and the readers may run concurrently.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_USAGEMONITOR_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_USAGEMONITOR_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace media_host {

// One kind as the monitor has heard of it.
struct KindUsage {
  std::string type;
  unsigned int capacity = 0;
  long long inUse = 0;      // signed: a return heard before its grant would go below 0
  long long peak = 0;       // the most units in use that the monitor heard at once
  std::uint64_t taken = 0;  // units of every grant heard
  std::uint64_t given = 0;  // units of every return heard
};

class UsageMonitor : public Quendix::Core::ICapacityBrokerEvent {
 public:
  // Starts from `start`, the broker's GetUsage() read while no job ran.
  // `godMode`: grants take no units, so none are counted.
  UsageMonitor(const std::vector<Quendix::Core::ResourceUsage>& start, bool godMode);

  // Adds the records' units to their kinds. Runs on the notification thread.
  void OnTaken(const std::vector<Quendix::Core::Request>& records) override;
  // Takes the records' units off their kinds. Runs on the notification thread.
  void OnFreed(const std::vector<Quendix::Core::Request>& records) override;

  // Every kind in table order, read at one instant. Thread-safe.
  std::vector<KindUsage> Usage() const;
  // The grants heard so far. Thread-safe.
  std::uint64_t Grants() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<KindUsage> m_kinds;  // guarded by m_mutex; indexed by a record's resourceIndex
  std::uint64_t m_grants = 0;      // guarded by m_mutex
  const bool m_godMode;
};

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_USAGEMONITOR_H
