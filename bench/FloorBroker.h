// FloorBroker is the least that an all-or-nothing table of counters needs for
// a grant and its return, the yardstick of the broker's round trip: one
// std::mutex around five counters matched by name, one heap handle holding
// the records (allocated before the lock is taken), one lock to give the
// units back, no events, no logging.
//
// The table has the broker's kinds and capacities. A handle must not outlive
// its FloorBroker. Take and the handles' destruction are thread-safe.
#ifndef QUENDIX_BENCH_FLOORBROKER_H
#define QUENDIX_BENCH_FLOORBROKER_H

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/CapacityBroker/Request.h"
#include "Core/Host/IComputingResource.h"

namespace bench {

class FloorBroker {
 public:
  // Gives its records' units back when destroyed.
  class Handle {
   public:
    Handle(FloorBroker* owner, const std::vector<Quendix::Core::Request>& requests)
        : m_owner(owner), m_records(requests) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (m_granted) {
        m_owner->Free(m_records);
      }
    }

    const std::vector<Quendix::Core::Request>& Records() const { return m_records; }

   private:
    friend class FloorBroker;
    FloorBroker* const m_owner;
    std::vector<Quendix::Core::Request> m_records;
    bool m_granted = false;
  };

  FloorBroker()
      : m_table{{{Quendix::Core::IComputingResource::CPU, std::thread::hardware_concurrency(), 0},
                 {Quendix::Core::IComputingResource::NVENC, 2, 0},
                 {Quendix::Core::IComputingResource::IM, 2, 0},
                 {Quendix::Core::IComputingResource::VT_HW, 1, 0},
                 {Quendix::Core::IComputingResource::AMFENC, 1, 0}}} {}

  // All requests or none: null when one cannot be met. Throws std::bad_alloc.
  std::unique_ptr<Handle> Take(const std::vector<Quendix::Core::Request>& requests) {
    auto handle = std::make_unique<Handle>(this, requests);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Quendix::Core::Request>& records = handle->m_records;
    for (size_t i = 0; i < records.size(); ++i) {
      if (!TakeOne(records[i])) {
        for (size_t j = 0; j < i; ++j) {
          m_table[records[j].resourceIndex].used -= records[j].amount;
        }
        return nullptr;
      }
    }
    handle->m_granted = true;
    return handle;
  }

 private:
  struct Entry {
    std::string name;
    unsigned int capacity;
    unsigned int used;  // guarded by m_mutex
  };

  // Under m_mutex.
  bool TakeOne(Quendix::Core::Request& record) {
    for (unsigned int index = 0; index < m_table.size(); ++index) {
      Entry& entry = m_table[index];
      if (entry.name != record.type) {
        continue;
      }
      const unsigned int free = entry.capacity - entry.used;
      if (record.amount > free) {
        if (!record.allowPartial || free == 0) {
          return false;
        }
        record.amount = free;
      }
      entry.used += record.amount;
      record.resourceIndex = index;
      return true;
    }
    return false;
  }

  void Free(const std::vector<Quendix::Core::Request>& records) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Quendix::Core::Request& record : records) {
      m_table[record.resourceIndex].used -= record.amount;
    }
  }

  std::mutex m_mutex;
  std::array<Entry, 5> m_table;
};

}  // namespace bench

#endif  // QUENDIX_BENCH_FLOORBROKER_H
