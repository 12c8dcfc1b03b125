// CapacityBroker rations the units of five kinds of computing resources among
// the jobs of a host process. This header is all that a host includes.
//
// At most one broker lives in a process at a time; constructing a second one
// throws. A job calls Take with one or several requests and gets a handle
// holding all the units asked for, or an exception and nothing. The units
// come back when the last reference to the handle goes. Subscribers of
// GetEventPublisher() hear of every grant and every return on the broker's
// notification thread.
//
// Lifetime caveats:
//  - A handle refers to its broker without holding a reference to it: the
//    broker must outlive every handle it granted.
//  - Subscribers are not owned: a subscriber must outlive the broker (whose
//    destruction runs the notifications still queued), or unsubscribe and
//    outlive the notifications already posted to it.
//
// Thread safety: every operation may be called from any thread while the
// broker lives. Grants and returns of all threads are serialised by one
// process-wide lock; notifications are posted after it is released.
#ifndef QUENDIX_CORE_CAPACITYBROKER_CAPACITYBROKER_H
#define QUENDIX_CORE_CAPACITYBROKER_CAPACITYBROKER_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CoreExport.h"
#include "Core/CapacityBroker/ICapacityBrokerEvent.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/Events/EventHandlerList.h"
#include "Core/Events/EventPublisher.h"
#include "Core/Events/ThreadPoolExecutePolicy.h"
#include "Core/Host/ComputingResourceException.h"
#include "Core/Host/CoreException.h"
#include "Core/Host/Exception.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/IDataInput.h"
#include "Core/Host/IDataOutput.h"
#include "Core/Host/IRefCountable.h"
#include "Core/Host/NotEnoughResource.h"
#include "Core/Host/RefCountImpl.h"

namespace Quendix {
namespace Core {

class QUENDIX_CORE_EXPORT CapacityBroker : public virtual IRefCountable {
 public:
  class BusyResource;

  // Builds the table: CPU with as many units as the machine has hardware
  // threads (0 when unknown), NVENC 2, IM 2, VT_HW 1, AMFENC 16 on Windows 8
  // or later and 1 elsewhere. Throws Exception with the TagDescription
  // "CapacityBroker must be only one instance" while another broker lives,
  // std::system_error when the notification thread cannot start, and
  // std::bad_alloc. A failed construction leaves no trace.
  CapacityBroker();
  CapacityBroker(const CapacityBroker&) = delete;
  CapacityBroker& operator=(const CapacityBroker&) = delete;
  // Runs the notifications still queued, then returns; those notifications
  // must not call into the broker. Run by a handler of its own (the last
  // reference dropped there), it returns at once and the queued
  // notifications run after it on the notification thread. No handle may be
  // alive and no other thread may be inside the broker.
  ~CapacityBroker() override;

  unsigned int AddRef() const override;
  unsigned int GetRefCount() const override;
  // Destroys the broker when the count reaches 0.
  unsigned int Release() const override;

  // The total number of units of the kind named `type`, whatever is in use;
  // 0 for a name that the table lacks. Takes no lock.
  unsigned int GetMaxResource(const std::string& type);

  // From now on every grant of a known kind succeeds, takes nothing and gives
  // nothing back; there is no way back. Thread-safe.
  void SetGodMode();

  // Where subscribers register. The reference lives as long as the broker.
  EventPublisher<ICapacityBrokerEvent>& GetEventPublisher();

  // The broker has no state to save or restore: both accept any stream,
  // null included, and leave it untouched.
  void Serialize(boost::intrusive_ptr<IDataOutput> output);
  void Deserialize(boost::intrusive_ptr<IDataInput> input);

  // Grants every request, front to back, or none. Returns a handle whose
  // records answer the requests in order, and posts OnTaken with them.
  // Throws NotEnoughResource (with the kind and amount of the first request
  // that could not be met; the amount is 0 in god mode) and std::bad_alloc;
  // then nothing was taken and nothing is posted. Should the OnTaken posting
  // itself fail, the subscribers already posted to still hear OnTaken, the
  // new handle dies (its units come back with an OnFreed) and the exception
  // passes on. Thread-safe.
  boost::intrusive_ptr<BusyResource> Take(const std::vector<Request>& requests);
  // Take of a list holding only `request`.
  boost::intrusive_ptr<BusyResource> Take(const Request& request);

  // A handle that holds nothing and belongs to no broker; needs no broker to
  // exist. Throws std::bad_alloc.
  static boost::intrusive_ptr<BusyResource> TakeFakeResource();

 private:
  // Gives back the units of a dying handle's records and posts OnFreed when
  // any came back. Never throws: a failure is logged at ERROR severity.
  void Free(const std::vector<Request>& records) noexcept;

  RefCountImpl m_refCount;
  EventHandlerList<ICapacityBrokerEvent, ThreadPoolExecutePolicy<1>> m_events;
  // Filled by the constructor, never changed after; entries' counts are
  // guarded by m_instanceLock.
  std::vector<boost::intrusive_ptr<IComputingResource>> m_resources;
  std::atomic<bool> m_godMode;

  // The number of live brokers; changed only by atomic increment/decrement.
  static std::atomic<unsigned int> s_instanceCounter;
  // Serialises every grant and return of the process.
  static std::recursive_mutex m_instanceLock;
};

// The handle of a grant, shared through boost::intrusive_ptr. When the last
// reference goes, on whatever thread, the units of its records go back to
// the broker that granted them (unless the grant was made in god mode or the
// handle is fake). The destructor never throws.
class QUENDIX_CORE_EXPORT CapacityBroker::BusyResource : public IRefCountable {
 public:
  unsigned int AddRef() const override;
  unsigned int GetRefCount() const override;
  // Destroys the handle, and gives its units back, when the count reaches 0.
  unsigned int Release() const override;

  // What the grant gave, one record per request, in the requests' order:
  // after a partial grant, `amount` holds the units actually granted.
  const std::vector<Request>& GetRecords() const;

 private:
  friend class CapacityBroker;

  // Takes `records` by value: Take moves its grant in rather than copy it.
  BusyResource(CapacityBroker* owner, std::vector<Request> records, bool noFree);
  ~BusyResource() override;

  RefCountImpl m_refCount;
  CapacityBroker* const m_owner;  // not a reference: the broker outlives it
  const std::vector<Request> m_requests;
  const bool m_noFree;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_CAPACITYBROKER_H
