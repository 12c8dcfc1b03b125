#include "Core/CapacityBroker/RecordsShare.h"

#include <atomic>

namespace Quendix {
namespace Core {

RecordsShare RecordsShare::AdoptingReferencesHold(const CapacityBroker::BusyResource& handle) noexcept {
  RecordsShare share(handle);
  share.m_holds = true;
  return share;
}

RecordsShare::RecordsShare(const RecordsShare& other) noexcept : m_handle(other.m_handle), m_holds(true) { AddHold(); }

RecordsShare::RecordsShare(RecordsShare&& other) noexcept : m_handle(other.m_handle), m_holds(true) {
  if (other.m_holds) {
    other.m_holds = false;
  } else {
    AddHold();
  }
}

RecordsShare::~RecordsShare() {
  // acq_rel: every reader of the records is done before the memory goes.
  if (m_holds && m_handle->m_holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete m_handle;
  }
}

const std::vector<Request>& RecordsShare::operator*() const noexcept { return m_handle->m_requests; }

void RecordsShare::AddHold() const noexcept {
  // A new hold is made from a share or a handle that exists, which orders
  // it already.
  m_handle->m_holds.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace Core
}  // namespace Quendix
