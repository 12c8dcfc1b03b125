#include "Core/CapacityBroker/CapacityBroker.h"

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <sstream>
#include <utility>

#include <glog/logging.h>

#include "Core/CapacityBroker/CountableResource.h"
#include "Core/Host/PlatformQueries.h"

namespace Quendix {
namespace Core {

// One waiting TakeFor, on its own stack; all of it is guarded by
// m_instanceLock.
struct TakeWaiter {
  unsigned int kinds = 0;  // table positions that it asks units of
  // Set when units of its kinds came back, or a waiter ahead of it left.
  bool woken = false;
  std::condition_variable_any wake;
  TakeWaiter* previous = nullptr;  // in the broker's queue
  TakeWaiter* next = nullptr;
  TakeWaiter* nextOfCancellation = nullptr;  // the other waits of its TakeCancellation
};

std::atomic<unsigned int> CapacityBroker::s_instanceCounter{0};
std::recursive_mutex CapacityBroker::m_instanceLock;

namespace {

constexpr int kVerbosity = 30;
constexpr std::size_t kTableSize = 5;

// The kinds that a list asks for, as a set of table positions.
constexpr unsigned int KindBit(std::size_t position) { return 1u << position; }

// Called inside a catch handler of Free, which runs in a destructor: the
// failure is reported, never thrown, and if even the report fails there is
// nothing left to do.
void ReportFreeFailure(const char* step) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& error) {
      LOG(ERROR) << "Returning units failed while " << step << ": " << error.what();
    } catch (...) {
      LOG(ERROR) << "Returning units failed while " << step << ": an exception of unknown type";
    }
  } catch (...) {
  }
}

}  // namespace

CapacityBroker::CapacityBroker() : m_godMode(false) {
  const unsigned int live = ++s_instanceCounter;
  try {
    if (live != 1) {
      BOOST_THROW_EXCEPTION(Exception() << TagDescription("CapacityBroker must be only one instance"));
    }
    m_resources.reserve(kTableSize);
    m_resources.push_back(MakeCountableResource(IComputingResource::CPU, HardwareThreadCount()));
    const unsigned int amfencUnits = IsWindows8OrGreater() ? 16 : 1;
    m_resources.push_back(MakeCountableResource(IComputingResource::NVENC, 2));
    m_resources.push_back(MakeCountableResource(IComputingResource::IM, 2));
    m_resources.push_back(MakeCountableResource(IComputingResource::VT_HW, 1));
    m_resources.push_back(MakeCountableResource(IComputingResource::AMFENC, amfencUnits));
  } catch (...) {
    --s_instanceCounter;
    throw;
  }
}

CapacityBroker::~CapacityBroker() {
  --s_instanceCounter;
  ReportUnitsStillOut();
}

void CapacityBroker::ReportUnitsStillOut() const noexcept {
  // A handle outlived its broker: say so, since its release will be undefined.
  try {
    std::ostringstream out;
    for (std::size_t position = 0; position < m_resources.size(); ++position) {
      if (const unsigned int inUse = UnitsInUse(position)) {
        out << (out.tellp() == 0 ? "" : ", ") << inUse << " of " << m_resources[position]->GetName();
      }
    }
    if (out.tellp() != 0) {
      LOG(ERROR) << "CapacityBroker destroyed while units are still granted: " << out.str();
    }
  } catch (...) {
  }
}

unsigned int CapacityBroker::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CapacityBroker::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CapacityBroker::Release() const {
  const unsigned int left = m_refCount.ReleaseImpl();
  if (left == 0) {
    delete this;
  }
  return left;
}

unsigned int CapacityBroker::GetMaxResource(const std::string& type) {
  for (const auto& resource : m_resources) {
    if (resource->GetName() == type) {
      return resource->GetCapacity();
    }
  }
  VLOG(kVerbosity) << "Bad resource type requested: " << type;
  return 0;
}

void CapacityBroker::SetGodMode() {
  m_godMode.store(true);
  // Waiters read the flag under the lock after they count themselves, so
  // one that this misses sees the flag before it sleeps.
  if (m_waiterCount.load() != 0) {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    for (TakeWaiter* waiter = m_firstWaiter; waiter != nullptr; waiter = waiter->next) {
      waiter->wake.notify_one();
    }
  }
}

EventPublisher<ICapacityBrokerEvent>& CapacityBroker::GetEventPublisher() { return m_events; }

void CapacityBroker::Serialize(boost::intrusive_ptr<IDataOutput>) {}

void CapacityBroker::Deserialize(boost::intrusive_ptr<IDataInput>) {}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const std::vector<Request>& requests) {
  boost::intrusive_ptr<BusyResource> result;
  {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    result = GrantLocked(requests);
  }
  return Granted(requests, std::move(result));
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const Request& request) {
  return Take(std::vector<Request>{request});
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const std::vector<Request>& requests,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  if (cancellation != nullptr && cancellation->IsCancelled()) {
    BOOST_THROW_EXCEPTION(TakeCancelled());
  }
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  boost::intrusive_ptr<BusyResource> result;
  {
    std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
    unsigned int kinds = 0;
    if (timeout > std::chrono::nanoseconds::zero() && !m_godMode.load() && CanEverBeMet(requests, kinds) &&
        kinds != 0) {
      result = WaitLocked(lock, requests, kinds, deadline, cancellation);
    } else {
      result = GrantLocked(requests);
    }
  }
  return Granted(requests, std::move(result));
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const Request& request,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  return TakeFor(std::vector<Request>{request}, timeout, cancellation);
}

std::vector<ResourceUsage> CapacityBroker::GetUsage() const {
  // Names and capacities never change: only the counts need the lock, and
  // nothing is allocated while it is held.
  std::vector<ResourceUsage> usage;
  usage.reserve(m_resources.size());
  for (const auto& resource : m_resources) {
    usage.push_back(ResourceUsage{resource->GetName(), resource->GetCapacity(), 0, 0});
  }
  std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
  for (std::size_t position = 0; position < usage.size(); ++position) {
    usage[position].inUse = UnitsInUse(position);
    for (const TakeWaiter* waiter = m_firstWaiter; waiter != nullptr; waiter = waiter->next) {
      usage[position].waiting += (waiter->kinds & KindBit(position)) != 0 ? 1 : 0;
    }
  }
  return usage;
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFakeResource() {
  return boost::intrusive_ptr<BusyResource>(new BusyResource(nullptr, {}, true));
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Granted(
    const std::vector<Request>& requests, boost::intrusive_ptr<BusyResource> handle) {
  m_events.Notify(std::bind(&ICapacityBrokerEvent::OnTaken, std::placeholders::_1, handle->GetRecords()));
  for (const Request& request : requests) {
    VLOG(kVerbosity) << request.amount << " units of resource [" << request.type << "] are locked.";
  }
  return handle;
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::GrantLocked(const std::vector<Request>& requests) {
  // Read once: a grant is made wholly in god mode or wholly outside it, so
  // the handle never keeps units that it would not give back.
  const bool godMode = m_godMode.load();
  std::vector<Request> granted;
  granted.reserve(requests.size());
  Shortfall shortfall{};
  if (!DrawLocked(requests, godMode, true, granted, shortfall)) {
    ThrowRefusal(requests, shortfall, godMode);
  }
  return MakeHandleLocked(std::move(granted), godMode);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::MakeHandleLocked(std::vector<Request> granted,
                                                                                    bool godMode) {
  try {
    // The allocation comes before the move, so a failure there still leaves
    // `granted` for the rollback; nothing after it can throw.
    return boost::intrusive_ptr<BusyResource>(new BusyResource(this, std::move(granted), godMode));
  } catch (...) {
    PutBackLocked(granted, godMode);
    throw;
  }
}

bool CapacityBroker::DrawLocked(const std::vector<Request>& requests, bool godMode, bool logRequests,
                                std::vector<Request>& granted, Shortfall& shortfall) {
  try {
    for (std::size_t position = 0; position < requests.size(); ++position) {
      const Request& request = requests[position];
      Request record = request;
      if (logRequests) {
        VLOG(kVerbosity) << request.amount << " units of resource [" << request.type << "] are requested.";
      }
      const unsigned int asked = record.amount;
      if (godMode) {
        record.amount = 0;
      }
      unsigned int index = 0;
      while (index < m_resources.size()) {
        IComputingResource& resource = *m_resources[index];
        if (resource.GetName() == record.type &&
            (record.amount == 0 ||
             (resource.HasFreeUnits() && resource.TryTake(record.amount, record.allowPartial)))) {
          break;
        }
        ++index;
      }
      if (index == m_resources.size()) {
        shortfall.request = position;
        const std::size_t kind = PositionOfKind(request.type);
        shortfall.capacity = kind < m_resources.size() ? m_resources[kind]->GetCapacity() : 0;
        shortfall.free = kind < m_resources.size() ? shortfall.capacity - UnitsInUse(kind) : 0;
        if (logRequests) {
          VLOG(kVerbosity) << "Not enough resources.";
        }
        PutBackLocked(granted, godMode);
        granted.clear();
        return false;
      }
      if (godMode) {
        record.amount = asked;
      }
      record.resourceIndex = index;
      granted.push_back(std::move(record));
    }
  } catch (...) {
    PutBackLocked(granted, godMode);
    throw;
  }
  return true;
}

void CapacityBroker::PutBackLocked(const std::vector<Request>& granted, bool godMode) {
  // In god mode nothing was taken; otherwise every record was taken through
  // TryTake (or is 0 units, which gives back nothing).
  if (godMode) {
    return;
  }
  for (const Request& record : granted) {
    m_resources[record.resourceIndex]->PutBack(record.amount);
  }
}

[[noreturn]] void CapacityBroker::ThrowRefusal(const std::vector<Request>& requests, const Shortfall& shortfall,
                                               bool godMode, const char* reason) {
  const Request& refused = requests[shortfall.request];
  NotEnoughResource refusal;
  refusal << ComputingResourceException::TagResourceType(refused.type)
          << ComputingResourceException::TagRequestedAmount(godMode ? 0 : refused.amount)
          << ComputingResourceException::TagFreeAmount(shortfall.free)
          << ComputingResourceException::TagCapacity(shortfall.capacity);
  if (reason != nullptr) {
    refusal << TagDescription(reason);
  }
  BOOST_THROW_EXCEPTION(refusal);
}

std::size_t CapacityBroker::PositionOfKind(const std::string& type) const {
  std::size_t position = 0;
  while (position < m_resources.size() && m_resources[position]->GetName() != type) {
    ++position;
  }
  return position;
}

unsigned int CapacityBroker::UnitsInUse(std::size_t position) const {
  IComputingResource& resource = *m_resources[position];
  const unsigned int capacity = resource.GetCapacity();
  // The load is used / capacity in double precision; both fit in 32 bits, so
  // multiplying back and rounding gives the count exactly.
  return capacity == 0 ? 0 : static_cast<unsigned int>(std::llround(resource.GetLoad() * capacity));
}

bool CapacityBroker::CanEverBeMet(const std::vector<Request>& requests, unsigned int& kinds) const {
  // Drawn as Take draws, from a table with every unit free: with fewer free,
  // every request finds as few units left or fewer, so if this fails, so
  // does every later try.
  std::array<unsigned int, kTableSize> left{};
  for (std::size_t position = 0; position < m_resources.size(); ++position) {
    left[position] = m_resources[position]->GetCapacity();
  }
  for (const Request& request : requests) {
    const std::size_t position = PositionOfKind(request.type);
    if (position == m_resources.size()) {
      return false;
    }
    if (request.amount == 0) {
      continue;
    }
    kinds |= KindBit(position);
    if (left[position] == 0 || (request.amount > left[position] && !request.allowPartial)) {
      return false;
    }
    left[position] -= std::min(request.amount, left[position]);
  }
  return true;
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::WaitLocked(
    std::unique_lock<std::recursive_mutex>& lock, const std::vector<Request>& requests, unsigned int kinds,
    std::chrono::steady_clock::time_point deadline, TakeCancellation* cancellation) {
  std::vector<Request> granted;
  granted.reserve(requests.size());
  Shortfall shortfall{};
  TakeWaiter waiter;
  waiter.kinds = kinds;
  if ((KindsAheadLocked(nullptr) & kinds) == 0 && DrawLocked(requests, false, false, granted, shortfall)) {
    return GrantedAfterWaitLocked(requests, std::move(granted));
  }
  JoinQueueLocked(waiter, cancellation);
  // However the wait ends, it leaves the queue, and the waiters that it held
  // back get their turn.
  struct QueueSlot {
    CapacityBroker& broker;
    TakeWaiter& waiter;
    TakeCancellation* cancellation;
    ~QueueSlot() { broker.LeaveQueueLocked(waiter, cancellation); }
  } slot{*this, waiter, cancellation};
  const auto woken = [&] {
    return waiter.woken || m_godMode.load() || (cancellation != nullptr && cancellation->IsCancelled());
  };
  for (;;) {
    const bool inTime = deadline == std::chrono::steady_clock::time_point::max()
                            ? (waiter.wake.wait(lock, woken), true)
                            : waiter.wake.wait_until(lock, deadline, woken);
    if (cancellation != nullptr && cancellation->IsCancelled()) {
      BOOST_THROW_EXCEPTION(TakeCancelled());
    }
    if (m_godMode.load()) {
      return GrantLocked(requests);
    }
    const unsigned int kindsAhead = KindsAheadLocked(&waiter);
    const bool heldBack = (kindsAhead & kinds) != 0;
    if (!inTime) {
      if (heldBack) {
        RefuseHeldBackLocked(requests, kindsAhead);
      }
      // A last try, which refuses as Take does when it fails.
      return GrantLocked(requests);
    }
    waiter.woken = false;
    if (!heldBack && DrawLocked(requests, false, false, granted, shortfall)) {
      return GrantedAfterWaitLocked(requests, std::move(granted));
    }
  }
}

void CapacityBroker::RefuseHeldBackLocked(const std::vector<Request>& requests, unsigned int kindsAhead) {
  // Earlier waiters come first: the refusal names the first request of a
  // kind that one of them asks for, logged as Take logs a refusal.
  std::size_t refused = 0;
  while (requests[refused].amount == 0 || (kindsAhead & KindBit(PositionOfKind(requests[refused].type))) == 0) {
    ++refused;
  }
  for (std::size_t position = 0; position <= refused; ++position) {
    VLOG(kVerbosity) << requests[position].amount << " units of resource [" << requests[position].type
                     << "] are requested.";
  }
  VLOG(kVerbosity) << "Not enough resources.";
  const std::size_t kind = PositionOfKind(requests[refused].type);
  const unsigned int capacity = m_resources[kind]->GetCapacity();
  ThrowRefusal(requests, Shortfall{refused, capacity - UnitsInUse(kind), capacity}, false,
               "earlier waiters for the kind come first");
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::GrantedAfterWaitLocked(
    const std::vector<Request>& requests, std::vector<Request> granted) {
  // The lines of a Take that succeeds; the wait's own attempts log nothing.
  for (const Request& request : requests) {
    VLOG(kVerbosity) << request.amount << " units of resource [" << request.type << "] are requested.";
  }
  return MakeHandleLocked(std::move(granted), false);
}

unsigned int CapacityBroker::KindsAheadLocked(const TakeWaiter* waiter) const {
  unsigned int kinds = 0;
  for (const TakeWaiter* ahead = m_firstWaiter; ahead != waiter; ahead = ahead->next) {
    kinds |= ahead->kinds;
  }
  return kinds;
}

void CapacityBroker::JoinQueueLocked(TakeWaiter& waiter, TakeCancellation* cancellation) noexcept {
  m_waiterCount.fetch_add(1);
  waiter.previous = m_lastWaiter;
  (m_lastWaiter != nullptr ? m_lastWaiter->next : m_firstWaiter) = &waiter;
  m_lastWaiter = &waiter;
  if (cancellation != nullptr) {
    waiter.nextOfCancellation = cancellation->m_waiters;
    cancellation->m_waiters = &waiter;
  }
}

void CapacityBroker::LeaveQueueLocked(TakeWaiter& waiter, TakeCancellation* cancellation) noexcept {
  const unsigned int kindsAhead = KindsAheadLocked(&waiter);
  m_waiterCount.fetch_sub(1);
  (waiter.previous != nullptr ? waiter.previous->next : m_firstWaiter) = waiter.next;
  (waiter.next != nullptr ? waiter.next->previous : m_lastWaiter) = waiter.previous;
  if (cancellation != nullptr) {
    TakeWaiter** link = &cancellation->m_waiters;
    while (*link != &waiter) {
      link = &(*link)->nextOfCancellation;
    }
    *link = waiter.nextOfCancellation;
  }
  // Waiters that it held back may be able to go now.
  WakeWaitersLocked(waiter.kinds, waiter.next, kindsAhead);
}

void CapacityBroker::WakeWaitersLocked(unsigned int kinds, TakeWaiter* from, unsigned int kindsAhead) noexcept {
  for (TakeWaiter* waiter = from; waiter != nullptr; waiter = waiter->next) {
    if ((waiter->kinds & kinds) != 0 && (waiter->kinds & kindsAhead) == 0) {
      waiter->woken = true;
      waiter->wake.notify_one();
    }
    kindsAhead |= waiter->kinds;
  }
}

void CapacityBroker::WakeCancelled(TakeCancellation& cancellation) noexcept {
  std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
  // Set under the lock, so that a waiter between its test of the flag and its
  // wait cannot miss it.
  cancellation.m_cancelled.store(true);
  for (TakeWaiter* waiter = cancellation.m_waiters; waiter != nullptr; waiter = waiter->nextOfCancellation) {
    waiter->wake.notify_one();
  }
}

void CapacityBroker::Free(const std::vector<Request>& records) noexcept {
  unsigned int returned = 0;
  unsigned int kinds = 0;
  try {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    // Every unit goes back before anything that may fail (the log lines
    // allocate), so a failure further on loses no unit.
    for (const Request& record : records) {
      m_resources[record.resourceIndex]->PutBack(record.amount);
      returned += record.amount;
      if (record.amount != 0) {
        kinds |= KindBit(record.resourceIndex);
      }
    }
    for (const Request& record : records) {
      VLOG(kVerbosity) << record.amount << " units of resource [" << record.type << "] are freed.";
    }
  } catch (...) {
    ReportFreeFailure("giving units back");
  }
  if (returned == 0) {
    return;
  }
  try {
    m_events.Notify(std::bind(&ICapacityBrokerEvent::OnFreed, std::placeholders::_1, records));
  } catch (...) {
    ReportFreeFailure("posting OnFreed");
  }
  // Woken only now, so that the OnTaken of a waiter that these units serve
  // is posted after this OnFreed. A waiter that comes after the units went
  // back found them itself.
  if (m_waiterCount.load() != 0) {
    try {
      std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
      WakeWaitersLocked(kinds, m_firstWaiter, 0);
    } catch (...) {
      ReportFreeFailure("waking waiters");
    }
  }
}

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, std::vector<Request> records, bool noFree)
    : m_owner(owner), m_requests(std::move(records)), m_noFree(noFree) {}

CapacityBroker::BusyResource::~BusyResource() {
  if (!m_noFree) {
    m_owner->Free(m_requests);
  }
}

unsigned int CapacityBroker::BusyResource::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CapacityBroker::BusyResource::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CapacityBroker::BusyResource::Release() const {
  const unsigned int left = m_refCount.ReleaseImpl();
  if (left == 0) {
    delete this;
  }
  return left;
}

const std::vector<Request>& CapacityBroker::BusyResource::GetRecords() const { return m_requests; }

}  // namespace Core
}  // namespace Quendix
