// Internal to the library: not for hosts; may change at any time.
//
// RecordsShare is a notification task's share of a grant's records, which
// live in the handle's memory: every subscriber reads the one copy, and no
// notification copies the records. The handle's memory is counted in holds:
// one for the references together (taken over by the broker when the last
// reference goes) and one per share that holds. The last hold to go frees
// the memory, so the records outlive the handle while a task may still read
// them.
//
// A share either holds or only borrows, from a handle that its caller keeps
// alive; copying or moving a borrowing share makes a holding one, so that no
// task can end up with a mere borrow. Thread-safe as far as the holds go;
// the records are read-only once the handle is granted.
#ifndef QUENDIX_CORE_CAPACITYBROKER_RECORDSSHARE_H
#define QUENDIX_CORE_CAPACITYBROKER_RECORDSSHARE_H

#include <atomic>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace Quendix {
namespace Core {

class RecordsShare {
 public:
  // Borrows the records of `handle`.
  explicit RecordsShare(const CapacityBroker::BusyResource& handle) noexcept : m_handle(&handle) {}
  // Takes over the references' hold on `handle`, once they are all gone.
  static RecordsShare AdoptingReferencesHold(const CapacityBroker::BusyResource& handle) noexcept {
    RecordsShare share(handle);
    share.m_holding = true;
    return share;
  }
  RecordsShare(const RecordsShare& other) noexcept : m_handle(other.m_handle), m_holding(true) { AddHold(); }
  RecordsShare(RecordsShare&& other) noexcept : m_handle(other.m_handle), m_holding(true) {
    if (other.m_holding) {
      other.m_holding = false;
    } else {
      AddHold();
    }
  }
  RecordsShare& operator=(const RecordsShare&) = delete;
  ~RecordsShare() {
    // acq_rel: every reader of the records is done before the memory goes.
    if (m_holding && (IsLastHold() || m_handle->m_holds.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
      delete m_handle;
    }
  }

  const std::vector<Request>& operator*() const noexcept { return m_handle->m_requests; }

  // Gives up the hold without dropping it, to whoever the caller hands it:
  // a granted handle's references take over the hold of its making.
  void PassHold() noexcept { m_holding = false; }

 private:
  // Whether this share holds the last hold, which then needs no atomic
  // write to go: nobody else can make a share. A speed device (see
  // CapacityBroker.cpp); acquire, as the drop it spares.
  bool IsLastHold() const noexcept {
#if defined(QUENDIX_PLAIN)
    return false;
#else
    return m_handle->m_holds.load(std::memory_order_acquire) == 1;
#endif
  }

  void AddHold() const noexcept {
    // A new hold is made from a share or a handle that exists, which orders
    // it already.
    m_handle->m_holds.fetch_add(1, std::memory_order_relaxed);
  }

  const CapacityBroker::BusyResource* m_handle;
  bool m_holding = false;  // false while borrowing, or once moved from
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_RECORDSSHARE_H
