#include "Core/CapacityBroker/BusyResource.h"

#include <utility>

#include "Core/CapacityBroker/RecordsShare.h"

namespace Quendix {
namespace Core {

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, std::vector<Request> records, bool noFree)
    : m_owner(owner), m_requests(std::move(records)), m_noFree(noFree) {}

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, const Request* requests, std::size_t count)
    : m_owner(owner), m_requests(requests, requests + count), m_noFree(true) {}

CapacityBroker::BusyResource::~BusyResource() = default;

unsigned int CapacityBroker::BusyResource::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CapacityBroker::BusyResource::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CapacityBroker::BusyResource::Release() const {
#if defined(QUENDIX_PLAIN)
  const unsigned int left = m_refCount.ReleaseImpl();
#else
  // The only reference needs no atomic write to go: nobody can add one now.
  // The count's load sees every other owner's release first. A speed device
  // (see CapacityBroker.cpp).
  const unsigned int left = m_refCount.GetRefCountImpl() == 1 ? 0 : m_refCount.ReleaseImpl();
#endif
  if (left == 0) {
    // The references' hold on the memory goes with them; Free hands it on
    // to the OnFreed notification rather than drop it.
    if (m_noFree) {
      RecordsShare::AdoptingReferencesHold(*this);
    } else {
      m_owner->Free(*this);
    }
  }
  return left;
}

const std::vector<Request>& CapacityBroker::BusyResource::GetRecords() const {
  return m_held != nullptr ? *m_held : m_requests;
}

}  // namespace Core
}  // namespace Quendix
