// CapacityBroker::BusyResource is the handle of a grant, shared through
// boost::intrusive_ptr. When the last reference goes, on whatever thread,
// the units of its records go back to the broker that granted them (unless
// the grant was made in god mode or the handle is fake). Releasing never
// throws. Hosts include CapacityBroker.h, which brings this header.
//
// The handle's memory also holds the records that its notifications read:
// it is freed once the last reference is gone and every notification task
// that reads the records has been destroyed, so that every subscriber reads
// the one copy, unchanged, without a copy per notification.
#ifndef QUENDIX_CORE_CAPACITYBROKER_BUSYRESOURCE_H
#define QUENDIX_CORE_CAPACITYBROKER_BUSYRESOURCE_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/CoreExport.h"
#include "Core/CapacityBroker/MemberExport.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/Host/IRefCountable.h"
#include "Core/Host/RefCountImpl.h"

namespace Quendix {
namespace Core {

class RecordsShare;

class QUENDIX_CORE_CLASS_EXPORT CapacityBroker::BusyResource : public IRefCountable {
 public:
  QUENDIX_CORE_MEMBER_EXPORT unsigned int AddRef() const override;
  QUENDIX_CORE_MEMBER_EXPORT unsigned int GetRefCount() const override;
  // Gives the units back when the count reaches 0. Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT unsigned int Release() const override;

  // What the handle holds, one record per request, in the requests' order:
  // after a partial grant, `amount` holds the units actually granted, and
  // after GiveBack what is left. The reference is valid until the handle's
  // end; the first GiveBack makes it refer to another vector, and each one
  // changes what it shows, so read it where no GiveBack runs at once.
  QUENDIX_CORE_MEMBER_EXPORT const std::vector<Request>& GetRecords() const;

  // Gives `units` units of the kind named `type` back now, before the handle
  // dies, taken from its records of that kind from the last one back: they
  // go back to the broker at once, with the "] are freed." line for each
  // record, an OnFreed for exactly those units (one record each) and the
  // waiters on the kind woken. The last release gives back the rest. A
  // handle of god mode, or a fake one, only lowers its records. Throws
  // ComputingResourceException (TagResourceType, TagRequestedAmount and a
  // TagDescription) when the handle holds fewer units of the kind, and then
  // changes nothing; std::bad_alloc, and then nothing changed either; and,
  // should the OnFreed posting fail, what it throws, with the units back.
  // Thread-safe, also against other owners' calls on the same handle.
  QUENDIX_CORE_MEMBER_EXPORT void GiveBack(const std::string& type, unsigned int units);

 private:
  friend class CapacityBroker;
  // Counts the holds on the memory and frees it with the last.
  friend class RecordsShare;

  // Not exported, on Windows too (MemberExport.h).
  // Takes `records` by value: the broker moves them in rather than copy them.
  QUENDIX_CORE_NO_EXPORT BusyResource(CapacityBroker* owner, std::vector<Request> records, bool noFree);
  // Records that are copies of the `count` requests from `requests`, not yet
  // granted: it gives nothing back until the broker clears m_noFree.
  QUENDIX_CORE_NO_EXPORT BusyResource(CapacityBroker* owner, const Request* requests, std::size_t count);
  QUENDIX_CORE_NO_EXPORT ~BusyResource() override;

  RefCountImpl m_refCount;
  CapacityBroker* const m_owner;  // not a reference: the broker outlives it
  // Written by the broker only while it grants, before anyone else sees the
  // handle; read-only after, as is m_noFree.
  std::vector<Request> m_requests;
  bool m_noFree;
  // Holds on the memory: one for the references together, one per
  // notification task that reads the records.
  mutable std::atomic<unsigned int> m_holds{1};
  // Once some units were given back, what the handle still holds; until
  // then null, and m_requests says it. Notifications read m_requests, which
  // never changes after the grant. Guarded by the broker's lock.
  std::unique_ptr<std::vector<Request>> m_held;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_BUSYRESOURCE_H
