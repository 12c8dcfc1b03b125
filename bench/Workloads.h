// The request lists and the subscriber that the benchmark cases share, so
// that the library and its baselines run the very same work.
#ifndef QUENDIX_BENCH_WORKLOADS_H
#define QUENDIX_BENCH_WORKLOADS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace bench {

// `count` requests (1, 2 or 5) of one unit each, every one of another kind.
inline std::vector<Quendix::Core::Request> Requests(int count) {
  using Quendix::Core::IComputingResource;
  const std::vector<Quendix::Core::Request> all = {{IComputingResource::CPU, 1},
                                                   {IComputingResource::NVENC, 1},
                                                   {IComputingResource::IM, 1},
                                                   {IComputingResource::VT_HW, 1},
                                                   {IComputingResource::AMFENC, 1}};
  return std::vector<Quendix::Core::Request>(all.begin(), all.begin() + count);
}

// What each thread of the threaded round trip asks for: two CPU units, each
// with partial grants allowed, so that nothing is refused while at most half
// of the machine's hardware threads take part.
inline std::vector<Quendix::Core::Request> ThreadedRequests() {
  using Quendix::Core::IComputingResource;
  return {{IComputingResource::CPU, 1, true}, {IComputingResource::CPU, 1, true}};
}

// The records that a pool benchmark task carries a copy of, as a
// notification task carries those of a grant.
inline std::vector<Quendix::Core::Request> TwoRecords() {
  using Quendix::Core::IComputingResource;
  return {{IComputingResource::CPU, 1, false, 0}, {IComputingResource::NVENC, 1, false, 1}};
}

// Counts the calls it gets; any thread may read the count.
class CountingSubscriber : public Quendix::Core::ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Quendix::Core::Request>& records) override { Count(records); }
  void OnFreed(const std::vector<Quendix::Core::Request>& records) override { Count(records); }

  long Calls() const { return m_calls.load(std::memory_order_acquire); }

  // Waits, polling, until at least `calls` have come; false after 30 s.
  bool WaitFor(long calls) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Calls() < calls) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

 private:
  void Count(const std::vector<Quendix::Core::Request>& records) {
    // Reads the records, as a real subscriber would.
    m_units.store(m_units.load(std::memory_order_relaxed) + records.size(), std::memory_order_relaxed);
    m_calls.fetch_add(1, std::memory_order_release);
  }

  std::atomic<long> m_calls{0};
  std::atomic<size_t> m_units{0};  // written by the notification thread only
};

// The value below which `fraction` (0 to 1) of `values` lie; `values` must
// not be empty.
inline double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// The thread counts of the threaded round trip: 1, 2, 4 and 8, but none
// above half of the machine's hardware threads (the largest then takes its
// place).
inline std::vector<int> ThreadCounts() {
  const int half = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  std::vector<int> counts;
  for (int count : {1, 2, 4, 8}) {
    counts.push_back(std::min(count, half));
  }
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

}  // namespace bench

#endif  // QUENDIX_BENCH_WORKLOADS_H
