// The broker's calls: Take and its waiting and asynchronous forms, which
// all come to the wait engine's TakeRequests or Enqueue, defined here; the usage snapshots; god mode. A
// grant at once draws from the table under the broker's lock (DrawRules.h);
// a call that may wait, or goes through the ledger, goes to the wait engine
// (WaitEngine.h); the return path is BusyResource.cpp's; construction is
// BrokerConstruction.cpp's.
#include "Core/CapacityBroker/CapacityBroker.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <glog/logging.h>

#include "Core/CapacityBroker/AsyncWaits.h"
#include "Core/CapacityBroker/CapacityChange.h"
#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/Inlining.h"
#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/LedgerFile.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/ModuleReference.h"
#include "Core/CapacityBroker/PostingTurns.h"
#include "Core/CapacityBroker/RecordsShare.h"
#include "Core/CapacityBroker/RequestList.h"
#include "Core/CapacityBroker/WaitEngine.h"
#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

std::recursive_mutex CapacityBroker::m_instanceLock;

namespace {

constexpr int kVerbosity = kGrantLinesVerbosity;

// Writes the lines of a grant of `granted` once it is announced.
void LogLocked(const RequestList& granted) {
  if (VLOG_IS_ON(kVerbosity)) {
    for (std::size_t position = 0; position < granted.count; ++position) {
      LogUnits(granted.requests[position], "] are locked.");
    }
  }
}

// The lists of `alternatives`, or std::invalid_argument when there are none.
std::vector<RequestList> AlternativesOf(const std::vector<std::vector<Request>>& alternatives) {
  if (alternatives.empty()) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("No alternative lists of requests were given"));
  }
  std::vector<RequestList> lists;
  lists.reserve(alternatives.size());
  for (const std::vector<Request>& list : alternatives) {
    lists.push_back(RequestList{list.data(), list.size()});
  }
  return lists;
}

}  // namespace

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
  const std::size_t kind = KindPosition(type);
  if (kind < m_resources.size()) {
    return m_resources[kind]->GetCapacity();
  }
  VLOG(kVerbosity) << "Bad resource type requested: " << type;
  return 0;
}

void CapacityBroker::SetGodMode() {
  m_godMode.store(true);
  // Waiters read the flag under the lock after they joined the queue, so
  // one that this misses sees the flag before it sleeps.
  if (!m_waits->waiters.IsEmpty()) {
    std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
    m_waits->waiters.WakeAll();
    m_waits->async.ServeReady(lock);
  }
}

EventPublisher<ICapacityBrokerEvent>& CapacityBroker::GetEventPublisher() { return m_events; }

void CapacityBroker::Serialize(boost::intrusive_ptr<IDataOutput>) {}

void CapacityBroker::Deserialize(boost::intrusive_ptr<IDataInput>) {}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const std::vector<Request>& requests) {
  const RequestList list{requests.data(), requests.size()};
  std::size_t chosen = 0;
  return m_waits->TakeRequests(&list, 1, std::chrono::nanoseconds::zero(), nullptr, chosen);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const Request& request) {
  const RequestList list{&request, 1};
  std::size_t chosen = 0;
  return m_waits->TakeRequests(&list, 1, std::chrono::nanoseconds::zero(), nullptr, chosen);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const std::vector<Request>& requests,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  const RequestList list{requests.data(), requests.size()};
  std::size_t chosen = 0;
  return m_waits->TakeRequests(&list, 1, timeout, cancellation, chosen);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const Request& request,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  const RequestList list{&request, 1};
  std::size_t chosen = 0;
  return m_waits->TakeRequests(&list, 1, timeout, cancellation, chosen);
}

CapacityBroker::Grant CapacityBroker::TakeFirst(const std::vector<std::vector<Request>>& alternatives) {
  return TakeFirstFor(alternatives, std::chrono::nanoseconds::zero(), nullptr);
}

CapacityBroker::Grant CapacityBroker::TakeFirstFor(const std::vector<std::vector<Request>>& alternatives,
                                                   std::chrono::nanoseconds timeout, TakeCancellation* cancellation) {
  const std::vector<RequestList> lists = AlternativesOf(alternatives);
  Grant grant;
  grant.handle = m_waits->TakeRequests(lists.data(), lists.size(), timeout, cancellation, grant.alternative);
  return grant;
}

void CapacityBroker::TakeAsync(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                               Completion completion, TakeCancellation* cancellation) {
  const RequestList list{requests.data(), requests.size()};
  m_waits->Enqueue(&list, 1, timeout, std::move(completion), cancellation, QUENDIX_CALLER_ADDRESS());
}

void CapacityBroker::TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives,
                                    std::chrono::nanoseconds timeout, Completion completion,
                                    TakeCancellation* cancellation) {
  const std::vector<RequestList> lists = AlternativesOf(alternatives);
  if (lists.size() > AsyncWait::kMostAlternatives) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("An asynchronous wait takes at most 65535 alternatives"));
  }
  m_waits->Enqueue(lists.data(), lists.size(), timeout, std::move(completion), cancellation, QUENDIX_CALLER_ADDRESS());
}

void CapacityBroker::WaitEngine::Enqueue(const RequestList* alternatives, std::size_t count,
                                         std::chrono::nanoseconds timeout, Completion&& completion,
                                         TakeCancellation* cancellation, const void* caller) {
  if (m_ledger != nullptr) {
    // The capacities that another process set decide whether it may wait.
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    if (m_ledger->Machine().Refresh()) {
      FollowLedgerCapacities(m_ledger->Machine(), m_broker.m_resources);
    }
  }
  auto wait = std::make_unique<AsyncWait>(alternatives, count, std::move(completion));
  // The completion's code stays loaded until its storage is gone, unless it
  // is the code that built the broker, whose unload destroys the broker (or
  // whose broker, destroyed in its own completion, keeps it loaded). Taken
  // before the broker's lock: the loader's lock comes first.
  wait->completionModule = Internal::ModuleReference(caller, builderModule);
  wait->cancellation = cancellation;
  wait->deadline = timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout)
                                                              : std::chrono::steady_clock::time_point::min();
  unsigned int kinds = 0;
  const bool mayWait = AnyCanEverBeMet(
      m_broker.m_resources, count, [&](std::size_t position) { return alternatives[position]; }, kinds);
  wait->AskFor(kinds);
  wait->expired = timeout <= std::chrono::nanoseconds::zero() || !mayWait || kinds == 0;
  // The kind's name is not kept: a refusal that names it is made now.
  const RequestList& preferred = alternatives[0];
  for (std::size_t position = 0; position < preferred.count; ++position) {
    if (KindPosition(preferred.requests[position].type) == kKindCount) {
      Shortfall unknown;
      unknown.request = position;
      unknown.unknownKind = true;
      wait->refusal = std::make_exception_ptr(Refusal(preferred.requests, unknown, false));
      break;
    }
  }
  std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
  if (m_budget->destroying) {
    RefuseDestroyed();
  }
  AsyncWaits::Ended ended = async.Start(wait);
  lock.unlock();
  ended.Post();
}

QUENDIX_FLATTEN boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::WaitEngine::TakeRequests(
    const RequestList* alternatives, std::size_t count, std::chrono::nanoseconds timeout,
    TakeCancellation* cancellation, std::size_t& chosen) {
  if (cancellation != nullptr && cancellation->IsCancelled()) {
    BOOST_THROW_EXCEPTION(TakeCancelled());
  }
  if (m_budget->closed.load(std::memory_order_relaxed)) {
    BOOST_THROW_EXCEPTION(BrokerClosed());
  }
  // Made before the lock, so that a grant allocates nothing while it is
  // held; its memory goes again with `memory` unless the grant passes it on.
  auto* const handle = new BusyResource(&m_broker, alternatives[0].requests, alternatives[0].count);
  RecordsShare memory = RecordsShare::AdoptingReferencesHold(*handle);
  std::vector<Request>& records = handle->m_requests;
  if (count > 1) {
    std::size_t longest = 0;
    for (std::size_t position = 0; position < count; ++position) {
      longest = std::max(longest, alternatives[position].count);
    }
    records.reserve(longest);
  }
  PostingTurns::Turn turn;
  Shortfall shortfall;
  bool granted = false;
  // Read once per draw: a grant is made wholly in god mode or wholly outside
  // it, so the handle never keeps units that it would not give back.
  bool godMode = false;
  if (timeout <= std::chrono::nanoseconds::zero() && Local() != nullptr) {
    // Take: answered at once, from this process's table.
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    if (m_budget->destroying) {
      RefuseDestroyed();
    }
    godMode = m_broker.m_godMode.load();
    TryPlace atOnce;
    atOnce.atOnce = true;
    atOnce.asTake = true;
    granted = Local()->TakeFirst(alternatives, count, 0, godMode, atOnce, records, shortfall, chosen);
    if (granted && m_broker.m_events.HasHandlers()) {
      turn = turns.Take();
    }
  } else if (m_ledger == nullptr) {
    granted = Wait(alternatives, count, timeout, cancellation, records, shortfall, godMode, chosen, turn);
  } else {
    // In ledger mode the ledger counts how the call ended.
    try {
      granted = Wait(alternatives, count, timeout, cancellation, records, shortfall, godMode, chosen, turn);
    } catch (const TakeCancelled&) {
      std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
      m_ledger->Machine().Record(LedgerOutcome::kCancelled, KindsOf(alternatives[0]));
      throw;
    }
    if (!granted) {
      std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
      unsigned int kinds = 0;
      const bool couldWait = timeout > std::chrono::nanoseconds::zero() &&
                             AnyCanEverBeMet(
                                 m_broker.m_resources, count,
                                 [alternatives](std::size_t position) { return alternatives[position]; }, kinds);
      m_ledger->Machine().Record(couldWait ? LedgerOutcome::kDeadline : LedgerOutcome::kRefused,
                                 KindsOf(alternatives[0]));
    }
  }
  if (!granted) {
    // Built once the lock is free: the refusal allocates.
    BOOST_THROW_EXCEPTION(Refusal(alternatives[0].requests, shortfall, godMode));
  }
  handle->m_noFree = godMode;
  memory.PassHold();
  boost::intrusive_ptr<BusyResource> result(handle);
  {
    // Ended before `result` may go: its release takes a turn of its own.
    PostingTurns::Turn posting(std::move(turn));
    if (posting) {
      posting.Wait();
      m_broker.m_events.NotifyShared(&ICapacityBrokerEvent::OnTaken, RecordsShare(*handle));
    }
  }
  LogLocked(alternatives[chosen]);
  return result;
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
    usage[position].inUse = UnitsInUse(*m_resources[position]);
    usage[position].waiting = m_waits->waiters.CountAsking(position);
  }
  return usage;
}

MachineUsage CapacityBroker::GetMachineUsage() const {
  if (!m_waits->budget().MachineWide()) {
    MachineUsage usage;
    usage.kinds = GetUsage();
    MachineProcessUsage self;
    self.pid = LedgerFile::ProcessId();
    for (const ResourceUsage& kind : usage.kinds) {
      self.held.push_back(kind.inUse);
      self.waiting += kind.waiting;
    }
    usage.processes.push_back(self);
    return usage;
  }
  std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
  return m_waits->budget().Usage();
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFakeResource() {
  return boost::intrusive_ptr<BusyResource>(new BusyResource(nullptr, std::vector<Request>(), true));
}

}  // namespace Core
}  // namespace Quendix
