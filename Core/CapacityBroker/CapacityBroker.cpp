#include "Core/CapacityBroker/CapacityBroker.h"

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <sstream>
#include <utility>

#include <glog/logging.h>

#include "Core/CapacityBroker/CountableResource.h"
#include "Core/Host/PlatformQueries.h"

// Compiles a grant, and a return, as one function each: the calls between
// the small steps they are made of cost about a tenth of a round trip.
#if defined(__GNUC__) || defined(__clang__)
#define QUENDIX_FLATTEN __attribute__((flatten))
#else
#define QUENDIX_FLATTEN
#endif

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

// A notification task's share of a grant's records, which live in the
// handle's memory. Every task holds a share of its own, so the records
// outlive the handle while a task may still read them. A share either holds
// (and gives its hold back when it dies) or only borrows, from a handle that
// the caller keeps alive; moving a borrowing share makes a holding one, so
// that no task can end up with a mere borrow.
class CapacityBroker::RecordsShare {
 public:
  // Borrows the records of `handle`.
  explicit RecordsShare(const BusyResource& handle) noexcept : m_handle(&handle) {}
  // Takes over a hold on `handle` that its caller had.
  static RecordsShare Adopting(const BusyResource& handle) noexcept {
    RecordsShare share(handle);
    share.m_holds = true;
    return share;
  }
  RecordsShare(const RecordsShare& other) noexcept : m_handle(other.m_handle), m_holds(true) { m_handle->AddHold(); }
  RecordsShare(RecordsShare&& other) noexcept : m_handle(other.m_handle), m_holds(true) {
    if (other.m_holds) {
      other.m_holds = false;
    } else {
      m_handle->AddHold();
    }
  }
  RecordsShare& operator=(const RecordsShare&) = delete;
  ~RecordsShare() {
    if (m_holds) {
      m_handle->DropHold();
    }
  }

  const std::vector<Request>& operator*() const noexcept { return m_handle->m_requests; }

  // Claims the cache lines of the handle that releasing the share writes.
  void ClaimLines() noexcept { m_handle->ClaimLines(); }

 private:
  const BusyResource* m_handle;
  bool m_holds = false;  // false while borrowing, or once moved from
};

std::atomic<unsigned int> CapacityBroker::s_instanceCounter{0};
std::recursive_mutex CapacityBroker::m_instanceLock;

namespace {

constexpr int kVerbosity = 30;
constexpr std::size_t kTableSize = 5;

// The kinds that a list asks for, as a set of table positions.
constexpr unsigned int KindBit(std::size_t position) { return 1u << position; }

// The bytes of [p, p + size), 1 <= size <= 16, packed so that two strings of
// one size are equal exactly when their packings are: two loads that overlap
// cover every byte, and no byte outside the string is read.
std::pair<std::uint64_t, std::uint64_t> Pack(const char* p, std::size_t size) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (size >= 8) {
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + size - 8, 8);
  } else if (size >= 4) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + size - 4, 4);
    first = a;
    last = b;
  } else {
    first = static_cast<unsigned char>(p[0]);
    last = static_cast<unsigned char>(p[size / 2]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[size - 1]))
                                                         << 8;
  }
  return {first, last};
}

// Exact, case-sensitive equality of two kind names. Names are short, so two
// packed loads each beat a byte loop (its branches mispredict) and a call of
// memcmp.
bool SameName(const std::string& a, const std::string& b) {
  const std::size_t size = a.size();
  if (size != b.size()) {
    return false;
  }
  if (size == 0) {
    return true;
  }
  if (size > 16) {
    return std::memcmp(a.data(), b.data(), size) == 0;
  }
  return Pack(a.data(), size) == Pack(b.data(), size);
}

#if !defined(_WIN32)
// Memory of handles that this thread destroyed, kept for its next grants. A
// producer that finishes a batch of notification tasks frees their handles
// together, more than the allocator's own per-thread cache keeps of one
// size, and the allocator's slower paths then cost about a tenth of a round
// trip. Trivially destructible, so that it still answers while the thread
// ends; the drain below gives the blocks back then and closes it.
struct HandleMemoryCache {
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kMostBlocks = 128;

  Block* first;
  std::size_t count;
  bool closed;
};
thread_local HandleMemoryCache t_handleMemory;

struct HandleMemoryDrain {
  HandleMemoryDrain() = default;
  HandleMemoryDrain(const HandleMemoryDrain&) = delete;
  HandleMemoryDrain& operator=(const HandleMemoryDrain&) = delete;
  ~HandleMemoryDrain() {
    HandleMemoryCache& cache = t_handleMemory;
    cache.closed = true;
    while (cache.first != nullptr) {
      HandleMemoryCache::Block* const next = cache.first->next;
      ::operator delete(cache.first);
      cache.first = next;
    }
    cache.count = 0;
  }
};
thread_local HandleMemoryDrain t_handleMemoryDrain;
#endif

// The lines of a wait that ends as a Take would have, for the first `count`
// requests; its own attempts log nothing.
void LogRequested(const Request* requests, std::size_t count) {
  if (VLOG_IS_ON(kVerbosity)) {
    for (std::size_t position = 0; position < count; ++position) {
      LOG(INFO) << requests[position].amount << " units of resource [" << requests[position].type << "] are requested.";
    }
  }
}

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
  return TakeRequests(requests.data(), requests.size());
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const Request& request) {
  return TakeRequests(&request, 1);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const std::vector<Request>& requests,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  return TakeRequestsFor(requests.data(), requests.size(), timeout, cancellation);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const Request& request,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  return TakeRequestsFor(&request, 1, timeout, cancellation);
}

QUENDIX_FLATTEN boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeRequests(const Request* requests,
                                                                                                std::size_t count) {
  BusyResource* const handle = NewUngrantedHandle(requests, count);
  bool granted = false;
  bool godMode = false;
  Shortfall shortfall{};
  try {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    granted = GrantLocked(requests, count, *handle, godMode, shortfall);
  } catch (...) {
    delete handle;
    throw;
  }
  if (!granted) {
    // Built once the lock is free: the refusal allocates.
    delete handle;
    ThrowRefusal(requests, shortfall, godMode);
  }
  return Granted(requests, count, handle);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeRequestsFor(const Request* requests,
                                                                                   std::size_t count,
                                                                                   std::chrono::nanoseconds timeout,
                                                                                   TakeCancellation* cancellation) {
  if (cancellation != nullptr && cancellation->IsCancelled()) {
    BOOST_THROW_EXCEPTION(TakeCancelled());
  }
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  BusyResource* const handle = NewUngrantedHandle(requests, count);
  try {
    std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
    unsigned int kinds = 0;
    if (timeout > std::chrono::nanoseconds::zero() && !m_godMode.load() && CanEverBeMet(requests, count, kinds) &&
        kinds != 0) {
      WaitLocked(lock, requests, count, kinds, deadline, cancellation, *handle);
    } else {
      GrantOrRefuseLocked(requests, count, *handle);
    }
  } catch (...) {
    delete handle;
    throw;
  }
  return Granted(requests, count, handle);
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
  return boost::intrusive_ptr<BusyResource>(new BusyResource(nullptr, std::vector<Request>(), true));
}

CountableResource& CapacityBroker::Entry(std::size_t position) const {
  // The constructor fills the table with CountableResource objects only.
  return static_cast<CountableResource&>(*m_resources[position]);
}

CapacityBroker::BusyResource* CapacityBroker::NewUngrantedHandle(const Request* requests, std::size_t count) {
  return new BusyResource(this, requests, count);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Granted(const Request* requests, std::size_t count,
                                                                           BusyResource* handle) {
  boost::intrusive_ptr<BusyResource> result(handle);
  // The tasks share the handle's records; with no subscriber nothing is
  // made at all.
  static_assert(decltype(m_events)::SharedTaskSize<std::vector<Request>, RecordsShare>() <= BusyResource::kTaskRoomSize,
                "a handle holds its first notification tasks");
  m_events.NotifyShared(&ICapacityBrokerEvent::OnTaken, RecordsShare(*handle), handle->m_takenTaskRoom.data(),
                        handle->m_takenTaskRoom.size());
  if (VLOG_IS_ON(kVerbosity)) {
    for (std::size_t position = 0; position < count; ++position) {
      LOG(INFO) << requests[position].amount << " units of resource [" << requests[position].type << "] are locked.";
    }
  }
  return result;
}

bool CapacityBroker::GrantLocked(const Request* requests, std::size_t count, BusyResource& handle, bool& godMode,
                                 Shortfall& shortfall) {
  // Read once: a grant is made wholly in god mode or wholly outside it, so
  // the handle never keeps units that it would not give back.
  godMode = m_godMode.load();
  if (!DrawLocked(requests, count, godMode, true, handle.m_requests, shortfall)) {
    return false;
  }
  handle.m_noFree = godMode;
  return true;
}

bool CapacityBroker::DrawLocked(const Request* requests, std::size_t count, bool godMode, bool logRequests,
                                std::vector<Request>& records, Shortfall& shortfall) {
  // Asked once per call: with logging off, a line costs one test of a bool.
  const bool log = logRequests && VLOG_IS_ON(kVerbosity);
  // Local copies: the records written below could alias members as far as
  // the compiler knows, which would reload them at every step.
  const boost::intrusive_ptr<IComputingResource>* const table = m_resources.data();
  const std::size_t tableSize = m_resources.size();
  std::size_t drawn = 0;
  try {
    for (; drawn < count; ++drawn) {
      const Request& request = requests[drawn];
      if (log) {
        LOG(INFO) << request.amount << " units of resource [" << request.type << "] are requested.";
      }
      // The working amount; a wait draws again after a failed try, which may
      // have lowered it.
      unsigned int amount = godMode ? 0 : request.amount;
      const bool allowPartial = request.allowPartial;
      std::size_t index = 0;
      for (; index < tableSize; ++index) {
        // The constructor fills the table with CountableResource objects
        // only, so their operations are called directly (qualified), inlined.
        auto& resource = static_cast<CountableResource&>(*table[index]);
        if (SameName(resource.CountableResource::GetName(), request.type) &&
            (amount == 0 || (resource.CountableResource::HasFreeUnits() &&
                             resource.CountableResource::TryTake(amount, allowPartial)))) {
          break;
        }
      }
      if (index == tableSize) {
        shortfall.request = drawn;
        const std::size_t kind = PositionOfKind(request.type);
        shortfall.capacity = kind < tableSize ? m_resources[kind]->GetCapacity() : 0;
        shortfall.free = kind < tableSize ? shortfall.capacity - UnitsInUse(kind) : 0;
        if (log) {
          LOG(INFO) << "Not enough resources.";
        }
        PutBackLocked(records, drawn, godMode);
        return false;
      }
      Request& record = records[drawn];
      record.amount = godMode ? request.amount : amount;
      record.resourceIndex = static_cast<unsigned int>(index);
    }
  } catch (...) {
    PutBackLocked(records, drawn, godMode);
    throw;
  }
  return true;
}

void CapacityBroker::PutBackLocked(const std::vector<Request>& records, std::size_t count, bool godMode) {
  // In god mode nothing was taken; otherwise every record was taken through
  // TryTake (or is 0 units, which gives back nothing).
  if (godMode) {
    return;
  }
  for (std::size_t position = 0; position < count; ++position) {
    Entry(records[position].resourceIndex).CountableResource::PutBack(records[position].amount);
  }
}

[[noreturn]] void CapacityBroker::ThrowRefusal(const Request* requests, const Shortfall& shortfall, bool godMode,
                                               const char* reason) {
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

bool CapacityBroker::CanEverBeMet(const Request* requests, std::size_t count, unsigned int& kinds) const {
  // Drawn as Take draws, from a table with every unit free: with fewer free,
  // every request finds as few units left or fewer, so if this fails, so
  // does every later try.
  std::array<unsigned int, kTableSize> left{};
  for (std::size_t position = 0; position < m_resources.size(); ++position) {
    left[position] = m_resources[position]->GetCapacity();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Request& request = requests[i];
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

void CapacityBroker::WaitLocked(std::unique_lock<std::recursive_mutex>& lock, const Request* requests,
                                std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
                                TakeCancellation* cancellation, BusyResource& handle) {
  Shortfall shortfall{};
  TakeWaiter waiter;
  waiter.kinds = kinds;
  if ((KindsAheadLocked(nullptr) & kinds) == 0 &&
      DrawLocked(requests, count, false, false, handle.m_requests, shortfall)) {
    GrantedAfterWaitLocked(requests, count, handle);
    return;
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
    const bool godMode = m_godMode.load();
    const unsigned int kindsAhead = KindsAheadLocked(&waiter);
    const bool heldBack = (kindsAhead & kinds) != 0;
    if (godMode || !inTime) {
      if (!godMode && heldBack) {
        RefuseHeldBackLocked(requests, kindsAhead);
      }
      // God mode grants at once; at the deadline a last try refuses as Take
      // does when it fails.
      GrantOrRefuseLocked(requests, count, handle);
      return;
    }
    waiter.woken = false;
    if (!heldBack && DrawLocked(requests, count, false, false, handle.m_requests, shortfall)) {
      GrantedAfterWaitLocked(requests, count, handle);
      return;
    }
  }
}

void CapacityBroker::RefuseHeldBackLocked(const Request* requests, unsigned int kindsAhead) {
  // Earlier waiters come first: the refusal names the first request of a
  // kind that one of them asks for, logged as Take logs a refusal.
  std::size_t refused = 0;
  while (requests[refused].amount == 0 || (kindsAhead & KindBit(PositionOfKind(requests[refused].type))) == 0) {
    ++refused;
  }
  LogRequested(requests, refused + 1);
  VLOG(kVerbosity) << "Not enough resources.";
  const std::size_t kind = PositionOfKind(requests[refused].type);
  const unsigned int capacity = m_resources[kind]->GetCapacity();
  ThrowRefusal(requests, Shortfall{refused, capacity - UnitsInUse(kind), capacity}, false,
               "earlier waiters for the kind come first");
}

void CapacityBroker::GrantedAfterWaitLocked(const Request* requests, std::size_t count, BusyResource& handle) {
  // The lines of a Take that succeeds; the wait's own attempts log nothing.
  LogRequested(requests, count);
  handle.m_noFree = false;
}

void CapacityBroker::GrantOrRefuseLocked(const Request* requests, std::size_t count, BusyResource& handle) {
  bool godMode = false;
  Shortfall shortfall{};
  if (!GrantLocked(requests, count, handle, godMode, shortfall)) {
    ThrowRefusal(requests, shortfall, godMode);
  }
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

void CapacityBroker::Free(const BusyResource& handle) noexcept {
  // The last OnFreed task takes this hold over; then another thread may free
  // the records as soon as that task has run, so nothing below the posting
  // reads them.
  RecordsShare hold = RecordsShare::Adopting(handle);
  const std::vector<Request>& records = handle.m_requests;
  unsigned int returned = 0;
  try {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    // Every unit goes back before anything that may fail (the log lines
    // allocate), so a failure further on loses no unit.
    for (const Request& record : records) {
      Entry(record.resourceIndex).CountableResource::PutBack(record.amount);
      returned += record.amount;
    }
    if (VLOG_IS_ON(kVerbosity)) {
      for (const Request& record : records) {
        LOG(INFO) << record.amount << " units of resource [" << record.type << "] are freed.";
      }
    }
  } catch (...) {
    ReportFreeFailure("giving units back");
  }
  if (returned == 0) {
    return;
  }
  // A waiter that comes after the units went back found them itself.
  const bool waiters = m_waiterCount.load() != 0;
  unsigned int kinds = 0;
  if (waiters) {
    for (const Request& record : records) {
      if (record.amount != 0) {
        kinds |= KindBit(record.resourceIndex);
      }
    }
  }
  try {
    m_events.NotifyShared(&ICapacityBrokerEvent::OnFreed, std::move(hold), handle.m_freedTaskRoom.data(),
                          handle.m_freedTaskRoom.size());
  } catch (...) {
    ReportFreeFailure("posting OnFreed");
  }
  // Woken only now, so that the OnTaken of a waiter that these units serve
  // is posted after this OnFreed.
  if (waiters) {
    try {
      std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
      WakeWaitersLocked(kinds, m_firstWaiter, 0);
    } catch (...) {
      ReportFreeFailure("waking waiters");
    }
  }
}

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, std::vector<Request> records, bool noFree)
    : m_noFree(noFree), m_owner(owner), m_requests(std::move(records)) {}

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, const Request* requests, std::size_t count)
    : m_noFree(true), m_owner(owner), m_requests(requests, requests + count) {}

CapacityBroker::BusyResource::~BusyResource() = default;

void CapacityBroker::BusyResource::AddHold() const noexcept {
  // A new share is made from one that exists, which orders it already.
  m_holds.fetch_add(1, std::memory_order_relaxed);
}

void CapacityBroker::BusyResource::DropHold() const noexcept {
  // A last share needs no atomic write: nobody else can make a share then.
  // acquire, and acq_rel below: every reader of the records is done before
  // the memory goes.
  if (m_holds.load(std::memory_order_acquire) == 1 || m_holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void CapacityBroker::BusyResource::ClaimLines() const noexcept { m_lineClaim.store(0, std::memory_order_relaxed); }

#if defined(_WIN32)
// No per-thread cache: a DLL unloaded while threads still owe it
// thread-local destructors would crash them as they end.
void* CapacityBroker::BusyResource::operator new(std::size_t size) { return ::operator new(size); }

void CapacityBroker::BusyResource::operator delete(void* memory, std::size_t) noexcept { ::operator delete(memory); }
#else
void* CapacityBroker::BusyResource::operator new(std::size_t size) {
  HandleMemoryCache& cache = t_handleMemory;
  if (size != sizeof(BusyResource) || cache.first == nullptr) {
    return ::operator new(size);
  }
  HandleMemoryCache::Block* const block = cache.first;
  cache.first = block->next;
  --cache.count;
  return block;
}

void CapacityBroker::BusyResource::operator delete(void* memory, std::size_t size) noexcept {
  HandleMemoryCache& cache = t_handleMemory;
  if (size != sizeof(BusyResource) || cache.closed || cache.count == HandleMemoryCache::kMostBlocks) {
    ::operator delete(memory);
    return;
  }
  if (cache.count == 0) {
    // Registers the drain for this thread's end, if not yet, before a block
    // is kept.
    static_cast<void>(&t_handleMemoryDrain);
  }
  cache.first = ::new (memory) HandleMemoryCache::Block{cache.first};
  ++cache.count;
}
#endif

unsigned int CapacityBroker::BusyResource::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CapacityBroker::BusyResource::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

QUENDIX_FLATTEN unsigned int CapacityBroker::BusyResource::Release() const {
  // The only reference needs no atomic write to go: nobody can add one now.
  // The count's acquire load sees every other owner's release first.
  const unsigned int left = m_refCount.GetRefCountImpl() == 1 ? 0 : m_refCount.ReleaseImpl();
  if (left == 0) {
    // The references' hold on the memory goes with them; Free hands it on
    // to a notification rather than drop it and take another.
    if (m_noFree) {
      DropHold();
    } else {
      m_owner->Free(*this);
    }
  }
  return left;
}

const std::vector<Request>& CapacityBroker::BusyResource::GetRecords() const { return m_requests; }

}  // namespace Core
}  // namespace Quendix
