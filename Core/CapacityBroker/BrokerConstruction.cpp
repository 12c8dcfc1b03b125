// The broker's construction: the table of the five kinds, their capacities
// (the host's, else the platform's counts), the one-broker-at-a-time count
// and, in ledger mode, joining the machine's ledger and adopting its
// capacities within this process's limits. The destructor gives up the
// asynchronous waits and stops the threads, except in a forked child, where
// they do not run.
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <glog/logging.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/CountableResource.h"
#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/ForkedChild.h"
#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/LedgerWatch.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/ModuleReference.h"
#include "Core/CapacityBroker/ProcessCpuCount.h"
#include "Core/CapacityBroker/WaitEngine.h"
#include "Core/Host/PlatformQueries.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace Quendix {
namespace Core {

static_assert(kLedgerKinds == kKindCount, "the ledger counts every kind of the table, in its order");

std::atomic<unsigned int> CapacityBroker::s_instanceCounter{0};

#if defined(_WIN32)
// ntdll's answer to whether the process is exiting: true while the DLLs'
// statics are destroyed at exit, after the system ended every other thread.
// Only the driver kit's headers declare it.
extern "C" __declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress();
#endif

// Each constructor says who built the broker, the outermost last: the
// address that it returns to is in the builder's code.
CapacityBroker::CapacityBroker() : CapacityBroker(std::map<std::string, unsigned int>()) {
  m_waits->builderModule = Internal::ModuleReference::ModuleAt(QUENDIX_CALLER_ADDRESS());
}

CapacityBroker::CapacityBroker(const std::map<std::string, unsigned int>& capacities)
    : m_godMode(false), m_waits(new WaitEngine(*this)) {
  for (const auto& capacity : capacities) {
    if (KindPosition(capacity.first) == kKindCount) {
      BOOST_THROW_EXCEPTION(std::invalid_argument("No resource kind is named [" + capacity.first + "]"));
    }
  }
  // Each kind's count when the host gives none, in table order; the platform
  // is asked only for a count that the host does not give.
  using Fallback = unsigned int (*)();
  const std::array<Fallback, kKindCount> fallbacks = {[] { return HardwareThreadCount(); }, [] { return 2u; },
                                                      [] { return 2u; }, [] { return 1u; },
                                                      [] { return IsWindows8OrGreater() ? 16u : 1u; }};
  const unsigned int live = ++s_instanceCounter;
  try {
    if (live != 1) {
      BOOST_THROW_EXCEPTION(Exception() << TagDescription("CapacityBroker must be only one instance"));
    }
    m_resources.reserve(kKindCount);
    for (std::size_t position = 0; position < kKindCount; ++position) {
      const auto given = capacities.find(KindName(position));
      m_resources.push_back(
          MakeCountableResource(KindName(position), given != capacities.end() ? given->second : fallbacks[position]()));
    }
#if defined(_WIN32)
    // The notification thread says which it is before any notification: a
    // broker destroyed on it keeps the code that built it loaded until the
    // notifications queued then have run. (No thread_local: its first use on
    // a thread allocates, which the destructor, under the loader lock, must
    // not need.)
    m_events.Post([waits = m_waits.get()] { waits->notificationThread = GetCurrentThreadId(); });
#endif
  } catch (...) {
    --s_instanceCounter;
    throw;
  }
  m_waits->builderModule = Internal::ModuleReference::ModuleAt(QUENDIX_CALLER_ADDRESS());
}

namespace {

// The CPU threads that this process may hold of a ledger's: the host's CPU
// capacity, else what the process may use (its affinity mask and quota).
unsigned int LedgerCpuLimit(const LedgerOptions& ledger) {
  const auto given = ledger.capacities.find(IComputingResource::CPU);
  if (given != ledger.capacities.end()) {
    return given->second;
  }
  const unsigned int usable = ProcessCpuCount();
  return usable != 0 ? usable : HardwareThreadCount();
}

}  // namespace

// The table written when this broker creates the ledger has the host's
// capacities, and for CPU, unless the host gives it, the machine's hardware
// threads: other processes may be allowed other CPUs than this one.
CapacityBroker::CapacityBroker(const LedgerOptions& ledger) : CapacityBroker(ledger.capacities) {
  m_waits->builderModule = Internal::ModuleReference::ModuleAt(QUENDIX_CALLER_ADDRESS());
  MachineLedger::Capacities wanted{};
  for (std::size_t position = 0; position < kKindCount; ++position) {
    wanted[position] = m_resources[position]->GetCapacity();
  }
  MachineLedger::Capacities limits{};
  limits.fill(UINT_MAX);
  limits[0] = LedgerCpuLimit(ledger);
  m_waits->UseLedger(ledger, wanted, limits);
  // The table's capacities are the ledger's, whoever created it, within this
  // process's limits: its own table counts what it holds.
  const MachineLedger::Capacities& adopted = m_waits->Ledger()->Ledger().GetCapacities();
  for (std::size_t position = 0; position < kKindCount; ++position) {
    const unsigned int own = std::min(adopted[position], limits[position]);
    if (own != wanted[position]) {
      m_resources[position] = MakeCountableResource(m_resources[position]->GetName(), own);
    }
  }
}

CapacityBroker::~CapacityBroker() {
  if (m_waits->generation != ForkedChild::Generation()) {
    // In a child forked from the process that built the broker: the timing
    // thread and the notification thread live there alone, and their waits
    // on the broker's condition variables would hold up their destruction
    // for ever. The waits and the ledger (the parent's) are kept as they
    // are, reachable until the child ends; one broker lives at a time.
    static WaitEngine* kept = nullptr;
    m_waits->nextKept = kept;
    kept = m_waits.release();
    --s_instanceCounter;
    return;
  }
#if defined(_WIN32)
  if (RtlDllShutdownInProgress() != 0) {
    // A DLL's static at process exit: the system has ended the broker's
    // threads wherever they were, perhaps holding the broker's lock or in
    // the middle of a wait, so nothing is stopped, taken or waited for. The
    // waits, the ledger and what the threads used are left to the system,
    // which closes the ledger's handles as the process ends.
    static_cast<void>(m_waits.release());
    --s_instanceCounter;
    return;
  }
#endif
  std::exception_ptr gone;
  try {
    gone = std::make_exception_ptr(TakeCancelled() << TagDescription("the broker was destroyed"));
  } catch (...) {
    gone = std::current_exception();
  }
  // From now on a call that would grant or wait is refused: the
  // notifications and completions still to run, which the notification
  // thread runs before the members that such a call reads are destroyed
  // (m_events goes first), may still make one. A TakeFor that one of them
  // sleeps in already is woken to be refused (in ledger mode, whose waits
  // sleep on the ledger, within MachineLedger::kWaitSlice).
  {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    m_waits->budget().destroying = true;
    m_waits->waiters.WakeAll();
  }
  // Then its threads serve the asynchronous waits.
  m_waits->budget().Stop();
  m_waits->async.Stop(gone);
#if defined(_WIN32)
  // Destroyed in its own handler or completion, it returns at once and the
  // notifications queued behind run later: the builder's code that they may
  // run (its next completions) stays loaded until they have, even once the
  // host has unloaded it.
  if (m_waits->notificationThread == GetCurrentThreadId() && m_waits->builderModule != nullptr) {
    try {
      m_events.Post([kept = std::make_shared<Internal::ModuleReference>(m_waits->builderModule, nullptr)] {});
    } catch (...) {
      LOG(ERROR) << "The broker, destroyed in its own handler, cannot keep its builder's module loaded";
    }
  }
#endif
  --s_instanceCounter;
  // A handle outlived its broker: say so, since its release will be undefined.
  // Counted under the table's lock: a completion still running on the
  // notification thread may release units meanwhile.
  try {
    std::ostringstream out;
    {
      std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
      for (const auto& resource : m_resources) {
        if (const unsigned int inUse = UnitsInUse(*resource)) {
          out << (out.tellp() == 0 ? "" : ", ") << inUse << " of " << resource->GetName();
        }
      }
    }
    if (out.tellp() != 0) {
      LOG(ERROR) << "CapacityBroker destroyed while units are still granted: " << out.str();
    }
  } catch (...) {
  }
}

}  // namespace Core
}  // namespace Quendix
