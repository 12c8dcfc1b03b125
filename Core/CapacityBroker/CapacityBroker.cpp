#include "Core/CapacityBroker/CapacityBroker.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <glog/logging.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "Core/CapacityBroker/AsyncWaits.h"
#include "Core/CapacityBroker/CountableResource.h"
#include "Core/CapacityBroker/ForkedChild.h"
#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/LedgerFile.h"
#include "Core/CapacityBroker/LedgerGrant.h"
#include "Core/CapacityBroker/LedgerWatch.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/PostingTurns.h"
#include "Core/CapacityBroker/RecordsShare.h"
#include "Core/CapacityBroker/RequestList.h"
#include "Core/CapacityBroker/WaiterQueue.h"
#include "Core/Host/PlatformQueries.h"
#include "Core/Host/ProcessCpuCount.h"

// Compiles a grant, and a return, as one function each: the calls between
// their small steps are a tenth of a round trip's instructions. The grant's
// path that may wait stays a call of its own (NOINLINE): inlined too, its
// size cost the grant at once a tenth of its time. One of the speed devices
// that QUENDIX_PLAIN turns off, for the benchmarks' rows beside the plain
// way (bench/count, bench/run).
#if (defined(__GNUC__) || defined(__clang__)) && !defined(QUENDIX_PLAIN)
#define QUENDIX_FLATTEN __attribute__((flatten))
#define QUENDIX_NOINLINE __attribute__((noinline))
#else
#define QUENDIX_FLATTEN
#define QUENDIX_NOINLINE
#endif

namespace Quendix {
namespace Core {

std::atomic<unsigned int> CapacityBroker::s_instanceCounter{0};
std::recursive_mutex CapacityBroker::m_instanceLock;

namespace {

constexpr int kVerbosity = kGrantLinesVerbosity;
constexpr std::size_t kTableSize = 5;

using Table = std::vector<boost::intrusive_ptr<IComputingResource>>;

// The kinds that a list asks for, as a set of table positions.
constexpr unsigned int KindBit(std::size_t position) { return 1u << position; }

// Where and why a list could not be granted.
struct Shortfall {
  std::size_t request = 0;  // position of the first request that could not be met
  unsigned int free = 0;    // its kind's free units then
  unsigned int capacity = 0;
  bool heldBack = false;     // an earlier waiter asks for its kind
  bool unknownKind = false;  // the table has no kind of its name
};

// The table position of the kind named `type`; the table's size if none.
std::size_t PositionOfKind(const Table& table, const std::string& type) {
  std::size_t position = 0;
  while (position < table.size() && table[position]->GetName() != type) {
    ++position;
  }
  return position;
}

unsigned int UnitsInUse(IComputingResource& resource) {
  const unsigned int capacity = resource.GetCapacity();
  // The load is used / capacity in double precision; both fit in 32 bits, so
  // multiplying back and rounding gives the count exactly.
  return capacity == 0 ? 0 : static_cast<unsigned int>(std::llround(resource.GetLoad() * capacity));
}

// A counted line of `request` (see GrantLines.h).
void LogUnits(const Request& request, const char* ending) { Core::LogUnits(request.amount, request.type, ending); }

// When a draw writes the lines of Take ("] are requested." and "Not enough
// resources."): as it goes, as Take does; not at all, for a wait's own
// attempts; or once the whole list is drawn, for a wait's grant.
enum class Logging { kAsTake, kNone, kOnGrant };

// The fewest units that meet `request`.
unsigned int FewestAcceptable(const Request& request) {
  return request.allowPartial ? std::max(request.atLeast, 1u) : request.amount;
}

// The units drawn so far for a list, given back when it goes unless kept:
// a refusal, or an exception from the log lines, leaves every count as it
// was.
class DrawnUnits {
 public:
  DrawnUnits(const Table& table, const std::vector<Request>& records, bool godMode)
      : m_table(table), m_records(records), m_godMode(godMode) {}
  DrawnUnits(const DrawnUnits&) = delete;
  DrawnUnits& operator=(const DrawnUnits&) = delete;
  ~DrawnUnits() {
    // In god mode nothing was taken.
    for (std::size_t position = 0; position < m_drawn && !m_godMode; ++position) {
      m_table[m_records[position].resourceIndex]->PutBack(m_records[position].amount);
    }
  }

  // The record at the next position holds its units now.
  void Add() { ++m_drawn; }
  // The units stay drawn: the list is granted.
  void Keep() { m_drawn = 0; }

 private:
  const Table& m_table;
  const std::vector<Request>& m_records;
  const bool m_godMode;
  std::size_t m_drawn = 0;
};

// Draws every request's units into `records` (copies of the requests),
// front to back, or none, as Take does, writing the lines as `logging`
// says. A request for units of a kind in `heldBack` is not met. On a request
// that cannot be met, says where in `shortfall` and returns false. Needs the
// broker's lock held. Throws what logging throws. Either way, what a call
// does not grant it gives back.
bool Draw(const Table& table, const Request* requests, std::size_t count, bool godMode, unsigned int heldBack,
          Logging logging, std::vector<Request>& records, Shortfall& shortfall) {
  const bool logOn = VLOG_IS_ON(kVerbosity);
  const bool logAsTake = logging == Logging::kAsTake && logOn;
  DrawnUnits drawn(table, records, godMode);
  for (std::size_t position = 0; position < count; ++position) {
    const Request& request = requests[position];
    if (logAsTake) {
      LogUnits(request, "] are requested.");
    }
    // The working amount, which a partial grant lowers.
    unsigned int amount = godMode ? 0 : request.amount;
    std::size_t index = 0;
    bool held = false;
    for (; index < table.size(); ++index) {
      IComputingResource& resource = *table[index];
      if (resource.GetName() != request.type) {
        continue;
      }
      if (amount == 0) {
        break;
      }
      if ((heldBack & KindBit(index)) != 0) {
        held = true;
        continue;
      }
      if (resource.HasFreeUnits() && resource.TryTake(amount, request.allowPartial)) {
        // Only a partial grant can give fewer than asked.
        if (amount >= request.atLeast || !request.allowPartial) {
          break;
        }
        resource.PutBack(amount);
        amount = request.amount;
      }
    }
    if (index == table.size()) {
      const std::size_t kind = PositionOfKind(table, request.type);
      shortfall.request = position;
      shortfall.capacity = kind < table.size() ? table[kind]->GetCapacity() : 0;
      shortfall.free = kind < table.size() ? shortfall.capacity - UnitsInUse(*table[kind]) : 0;
      shortfall.heldBack = held;
      shortfall.unknownKind = kind == table.size();
      if (logAsTake) {
        LogNotEnough();
      }
      return false;
    }
    Request& record = records[position];
    record.amount = godMode ? request.amount : amount;
    record.resourceIndex = static_cast<unsigned int>(index);
    drawn.Add();
  }
  if (logging == Logging::kOnGrant && logOn) {
    for (std::size_t position = 0; position < count; ++position) {
      LogUnits(requests[position], "] are requested.");
    }
  }
  drawn.Keep();
  return true;
}

// Draw of an alternative after the first, whose shortfall nobody reads.
bool DrawLater(const Table& table, const RequestList& alternative, bool godMode, unsigned int heldBack, Logging logging,
               std::vector<Request>& records) {
  Shortfall unread;
  return Draw(table, alternative.requests, alternative.count, godMode, heldBack, logging, records, unread);
}

// Draws the first of `count` alternatives, `alternativeAt(position)`, that
// can be met in full, as Draw draws a list, and says which in `chosen`;
// `shortfall` tells why the first could not be met. With several
// alternatives, `records` takes copies of each in turn; with one, it must
// hold copies of its requests already.
template <typename AlternativeAt>
bool DrawFirst(const Table& table, std::size_t count, AlternativeAt alternativeAt, bool godMode, unsigned int heldBack,
               Logging logging, std::vector<Request>& records, Shortfall& shortfall, std::size_t& chosen) {
  for (std::size_t position = 0; position < count; ++position) {
    const RequestList alternative = alternativeAt(position);
    if (count > 1) {
      records.assign(alternative.requests, alternative.requests + alternative.count);
    }
    // Only the first one's shortfall is told: a common case, kept from
    // making another.
    const bool drawn = position == 0 ? Draw(table, alternative.requests, alternative.count, godMode, heldBack, logging,
                                            records, shortfall)
                                     : DrawLater(table, alternative, godMode, heldBack, logging, records);
    if (drawn) {
      chosen = position;
      return true;
    }
  }
  return false;
}

// The kinds that a waiter asking for `kinds`, in `alternatives` lists, may
// not draw while earlier waiters ask for the kinds `ahead`. A waiter may try
// only when no earlier waiter asks for one of its kinds: a single list with
// one such kind cannot be granted anyway, and draws to name the request held
// back; of several lists, none may be granted, not even one whose own kinds
// nobody else asks for.
unsigned int HeldBackKinds(unsigned int ahead, unsigned int kinds, std::size_t alternatives) {
  return alternatives > 1 && (ahead & kinds) != 0 ? kinds : ahead;
}

// Whether the list could be granted once nothing else is in use; adds to
// `kinds` the table positions it asks units of.
bool CanEverBeMet(const Table& table, const Request* requests, std::size_t count, unsigned int& kinds) {
  // Drawn as Take draws, from a table with every unit free: with fewer free,
  // every request finds as few units left or fewer, so if this fails, so
  // does every later try.
  std::array<unsigned int, kTableSize> left{};
  for (std::size_t position = 0; position < table.size(); ++position) {
    left[position] = table[position]->GetCapacity();
  }
  bool met = true;
  for (std::size_t i = 0; i < count; ++i) {
    const Request& request = requests[i];
    const std::size_t position = PositionOfKind(table, request.type);
    if (position == table.size()) {
      met = false;
      continue;
    }
    if (request.amount == 0) {
      continue;
    }
    kinds |= KindBit(position);
    met = met && FewestAcceptable(request) <= std::min(request.amount, left[position]);
    left[position] -= std::min(request.amount, left[position]);
  }
  return met;
}

// Whether one of `count` alternatives could be granted once nothing else
// is in use; adds to `kinds` the table positions that any of them asks
// units of.
template <typename AlternativeAt>
bool AnyCanEverBeMet(const Table& table, std::size_t count, AlternativeAt alternativeAt, unsigned int& kinds) {
  bool met = false;
  for (std::size_t position = 0; position < count; ++position) {
    const RequestList alternative = alternativeAt(position);
    met = CanEverBeMet(table, alternative.requests, alternative.count, kinds) || met;
  }
  return met;
}

// The refusal of a list that could not be granted, thrown by the broker's
// own calls so that the location names them.
NotEnoughResource Refusal(const Request* requests, const Shortfall& shortfall, bool godMode) {
  const Request& refused = requests[shortfall.request];
  NotEnoughResource refusal;
  refusal << ComputingResourceException::TagResourceType(refused.type)
          << ComputingResourceException::TagRequestedAmount(godMode ? 0 : refused.amount)
          << ComputingResourceException::TagFreeAmount(shortfall.free)
          << ComputingResourceException::TagCapacity(shortfall.capacity);
  if (shortfall.heldBack) {
    refusal << TagDescription("earlier waiters for the kind come first");
  } else if (shortfall.unknownKind) {
    refusal << TagDescription("no resource kind of this name");
  }
  return refusal;
}

// Gives the units of `records` back to `table` (and to `ledger`, in ledger
// mode), takes the turn to post their OnFreed when any came back and
// `heard` (someone subscribes), wakes the waiters that they may serve,
// writes the "] are freed." lines and ends the asynchronous waits that can
// be granted now, for the caller to post after its OnFreed (`served`). Needs
// the broker's lock held: the woken threads draw only once it is free, so
// their OnTaken comes in a later turn than this OnFreed.
PostingTurns::Turn GiveUnitsBack(const Table& table, WaiterQueue& waiters, PostingTurns& turns, AsyncWaits& async,
                                 MachineLedger* ledger, bool heard, const std::vector<Request>& records,
                                 AsyncWaits::Ended& served) {
  unsigned int returned = 0;
  for (const Request& record : records) {
    table[record.resourceIndex]->PutBack(record.amount);
    returned += record.amount;
  }
  if (ledger != nullptr && returned != 0) {
    ledger->Return(records);
  }
  PostingTurns::Turn turn = returned != 0 && heard ? turns.Take() : PostingTurns::Turn();
  if (returned != 0 && !waiters.IsEmpty()) {
    unsigned int kinds = 0;
    for (const Request& record : records) {
      kinds |= record.amount != 0 ? KindBit(record.resourceIndex) : 0;
    }
    waiters.WakeFor(kinds);
  }
  if (VLOG_IS_ON(kVerbosity)) {
    for (const Request& record : records) {
      LogUnits(record, "] are freed.");
    }
  }
  if (waiters.HasReady()) {
    served = async.EndReady();
  }
  return turn;
}

// The call object of an OnFreed that carries a copy of `records`.
auto OnFreedCall(const std::vector<Request>& records) {
  return [records](ICapacityBrokerEvent* handler) { handler->OnFreed(records); };
}

// What the exception being handled says, for an ERROR line.
const char* CurrentExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// Writes the lines of a grant of `granted` once it is announced.
void LogLocked(const RequestList& granted) {
  if (VLOG_IS_ON(kVerbosity)) {
    for (std::size_t position = 0; position < granted.count; ++position) {
      LogUnits(granted.requests[position], "] are locked.");
    }
  }
}

// When a wait of `timeout` from now ends; the clock's end for one beyond it.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout >= std::chrono::steady_clock::time_point::max() - now
             ? std::chrono::steady_clock::time_point::max()
             : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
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

// The waits, the turns to post notifications, and the broker's part in
// ending an asynchronous wait. Guarded by m_instanceLock, as the components
// say.
struct CapacityBroker::Queues final : AsyncWaits::Granter, LedgerWatch::Owner {
  explicit Queues(CapacityBroker& broker)
      : waiters(m_instanceLock, async), async(m_instanceLock, waiters, turns, *this), m_broker(broker) {}

  // TakeRequests of a call that may wait or goes through the ledger: grants
  // into `records` or says why not in `shortfall`, as Take does, and takes
  // the turn to post OnTaken of a grant.
  bool Wait(const RequestList* alternatives, std::size_t count, std::chrono::nanoseconds timeout,
            TakeCancellation* cancellation, std::vector<Request>& records, Shortfall& shortfall, bool& godMode,
            std::size_t& chosen, PostingTurns::Turn& turn);

  // Sets up, once per process, the fork handlers, and returns the fork
  // generation. Linux: the broker's lock is taken around fork(), so that no
  // thread of the parent holds it in the child, and made anew there, where
  // the copy would name its holder by a thread id that no longer is.
  static std::uint32_t WatchForks() {
    ForkedChild::Start();
#if defined(__linux__)
    static const bool handlers = [] {
      return pthread_atfork([] { m_instanceLock.lock(); }, [] { m_instanceLock.unlock(); },
                            [] {
                              pthread_mutexattr_t recursive;
                              pthread_mutexattr_init(&recursive);
                              pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
                              pthread_mutex_init(m_instanceLock.native_handle(), &recursive);
                              pthread_mutexattr_destroy(&recursive);
                            }) == 0;
    }();
    static_cast<void>(handlers);
#endif
    return ForkedChild::Generation();
  }

  bool TryToEnd(AsyncWait& wait) noexcept override;
  void Announce(const AsyncWait& wait) override;
  void Post(std::function<void()> task) override { m_broker.m_events.Post(std::move(task)); }
  bool Joining(AsyncWait& wait) override {
    if (ledger == nullptr) {
      return false;
    }
    watch->Queued(wait.kinds);
    wait.ticket = ledger->Enqueue(wait.kinds);
    return true;
  }
  void Left(AsyncWait& wait) noexcept override {
    if (ledger != nullptr) {
      ledger->Leave(wait.ticket, wait.kinds, LedgerFirstTickets(waiters));
    }
  }
  // Read after the join's writes of the queue's length and the cancellation's
  // lock, all sequentially consistent: a SetGodMode or Cancel that this read
  // misses finds the wait queued, and wakes it.
  bool EndsAtOnce(const AsyncWait& wait) noexcept override {
    return m_broker.m_godMode.load() || (wait.cancellation != nullptr && wait.cancellation->IsCancelled());
  }
  bool AnyQueued() noexcept override { return !waiters.IsEmpty(); }
  unsigned int AsyncKinds() noexcept override { return async.AskedKinds(); }
  void ServeReturns(std::unique_lock<std::recursive_mutex>& lock) noexcept override {
    waiters.WakeFor(async.AskedKinds());
    async.ServeReady(lock);
  }

  PostingTurns turns;
  WaiterQueue waiters;
  AsyncWaits async;
  // In ledger mode only: the machine's table, which decides every grant,
  // and what brings other processes' returns and deaths to the waits.
  std::unique_ptr<MachineLedger> ledger;
  // The fork generation that the broker was built in: a child forked since
  // has none of its threads.
  const std::uint32_t generation = WatchForks();
  // The next of the kept Queues of brokers that a forked child inherited.
  Queues* nextKept = nullptr;
  std::unique_ptr<LedgerWatch> watch;

 private:
  CapacityBroker& m_broker;
  // An asynchronous wait's requests spelt out, its lists, and where its
  // units are drawn before its handle is made: kept, so that a try
  // allocates nothing once they have grown.
  std::vector<Request> m_requests;
  std::vector<RequestList> m_lists;
  std::vector<Request> m_records;
};

bool CapacityBroker::Queues::TryToEnd(AsyncWait& wait) noexcept {
  try {
    if (wait.cancellation != nullptr && wait.cancellation->IsCancelled()) {
      BOOST_THROW_EXCEPTION(TakeCancelled());
    }
    const bool godMode = m_broker.m_godMode.load();
    const bool lastTry = godMode || wait.expired;
    wait.SpellOut(m_broker.m_resources, m_requests, m_lists);
    const RequestList preferred = m_lists.front();
    m_records.assign(preferred.requests, preferred.requests + preferred.count);
    // A wait that could never wait is answered as Take answers, which no
    // waiter holds back.
    const bool atOnce = godMode || (wait.expired && !wait.queued);
    Shortfall shortfall;
    std::size_t chosen = 0;
    bool granted = false;
    if (ledger != nullptr) {
      // Granted in the machine's table, in its place in the machine's
      // queue: behind every queued wait before it has queued itself.
      LedgerShortfall missing;
      const std::uint64_t ticket =
          atOnce ? MachineLedger::kNoTicket : (wait.queued ? wait.ticket : MachineLedger::kBehindAll);
      granted = LedgerTake(*ledger, m_broker.m_resources, m_lists.data(), m_lists.size(), wait.kinds, godMode, ticket,
                           lastTry, m_records, missing, chosen);
      shortfall = Shortfall{missing.request, missing.free, missing.capacity, missing.heldBack, missing.unknownKind};
    } else {
      granted = DrawFirst(
          m_broker.m_resources, m_lists.size(), [this](std::size_t position) { return m_lists[position]; }, godMode,
          atOnce ? 0 : HeldBackKinds(waiters.KindsAhead(&wait), wait.kinds, m_lists.size()),
          lastTry ? Logging::kAsTake : Logging::kOnGrant, m_records, shortfall, chosen);
    }
    if (!granted) {
      if (!lastTry) {
        return false;
      }
      if (shortfall.unknownKind && wait.refusal != nullptr) {
        try {
          std::rethrow_exception(wait.refusal);
        } catch (NotEnoughResource& unknown) {
          // God mode asks for no units, as Take's refusal says.
          if (godMode) {
            unknown << ComputingResourceException::TagRequestedAmount(0);
          }
          throw;
        }
      }
      BOOST_THROW_EXCEPTION(Refusal(preferred.requests, shortfall, godMode));
    }
    BusyResource* handle = nullptr;
    try {
      handle = new BusyResource(&m_broker, m_records, godMode);
    } catch (...) {
      for (const Request& record : m_records) {
        m_broker.m_resources[record.resourceIndex]->PutBack(godMode ? 0 : record.amount);
      }
      throw;
    }
    wait.grant = Grant{boost::intrusive_ptr<BusyResource>(handle), chosen};
    wait.refusal = nullptr;
  } catch (...) {
    wait.refusal = std::current_exception();
  }
  return true;
}

void CapacityBroker::Queues::Announce(const AsyncWait& wait) {
  if (m_broker.m_events.HasHandlers()) {
    m_broker.m_events.NotifyShared(&ICapacityBrokerEvent::OnTaken, RecordsShare(*wait.grant.handle));
  }
  if (VLOG_IS_ON(kVerbosity)) {
    for (std::uint32_t position = 0; position < wait.askedCount; ++position) {
      const AsyncWait::Asked& asked = wait.asked[position];
      if (asked.alternative == wait.grant.alternative) {
        LogUnits(asked.amount, m_broker.m_resources[asked.kind]->GetName(), "] are locked.");
      }
    }
  }
}

CapacityBroker::CapacityBroker() : CapacityBroker(std::map<std::string, unsigned int>()) {}

CapacityBroker::CapacityBroker(const std::map<std::string, unsigned int>& capacities)
    : m_godMode(false), m_queues(new Queues(*this)) {
  const std::array<const std::string*, kTableSize> kinds = {&IComputingResource::CPU, &IComputingResource::NVENC,
                                                            &IComputingResource::IM, &IComputingResource::VT_HW,
                                                            &IComputingResource::AMFENC};
  for (const auto& capacity : capacities) {
    if (std::none_of(kinds.begin(), kinds.end(), [&](const std::string* kind) { return *kind == capacity.first; })) {
      BOOST_THROW_EXCEPTION(std::invalid_argument("No resource kind is named [" + capacity.first + "]"));
    }
  }
  // The host's capacity for a kind, or else `fallback()`, asked only then.
  const auto capacityOf = [&](const std::string& kind, unsigned int (*fallback)()) {
    const auto found = capacities.find(kind);
    return found != capacities.end() ? found->second : fallback();
  };
  const unsigned int live = ++s_instanceCounter;
  try {
    if (live != 1) {
      BOOST_THROW_EXCEPTION(Exception() << TagDescription("CapacityBroker must be only one instance"));
    }
    m_resources.reserve(kTableSize);
    m_resources.push_back(MakeCountableResource(
        IComputingResource::CPU, capacityOf(IComputingResource::CPU, [] { return HardwareThreadCount(); })));
    const unsigned int amfencUnits =
        capacityOf(IComputingResource::AMFENC, [] { return IsWindows8OrGreater() ? 16u : 1u; });
    m_resources.push_back(
        MakeCountableResource(IComputingResource::NVENC, capacityOf(IComputingResource::NVENC, [] { return 2u; })));
    m_resources.push_back(
        MakeCountableResource(IComputingResource::IM, capacityOf(IComputingResource::IM, [] { return 2u; })));
    m_resources.push_back(
        MakeCountableResource(IComputingResource::VT_HW, capacityOf(IComputingResource::VT_HW, [] { return 1u; })));
    m_resources.push_back(MakeCountableResource(IComputingResource::AMFENC, amfencUnits));
  } catch (...) {
    --s_instanceCounter;
    throw;
  }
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
  MachineLedger::Capacities wanted{};
  for (std::size_t position = 0; position < kTableSize; ++position) {
    wanted[position] = m_resources[position]->GetCapacity();
  }
  MachineLedger::Capacities limits{};
  limits.fill(UINT_MAX);
  limits[0] = LedgerCpuLimit(ledger);
  m_queues->ledger = std::make_unique<MachineLedger>(ledger, wanted, limits);
  m_queues->watch = std::make_unique<LedgerWatch>(m_instanceLock, *m_queues->ledger, *m_queues);
  // The table's capacities are the ledger's, whoever created it, within this
  // process's limits: its own table counts what it holds.
  const MachineLedger::Capacities& adopted = m_queues->ledger->GetCapacities();
  for (std::size_t position = 0; position < kTableSize; ++position) {
    const unsigned int own = std::min(adopted[position], limits[position]);
    if (own != wanted[position]) {
      m_resources[position] = MakeCountableResource(m_resources[position]->GetName(), own);
    }
  }
}

CapacityBroker::~CapacityBroker() {
  if (m_queues->generation != ForkedChild::Generation()) {
    // In a child forked from the process that built the broker: the timing
    // thread and the notification thread live there alone, and their waits
    // on the broker's condition variables would hold up their destruction
    // for ever. The waits and the ledger (the parent's) are kept as they
    // are, reachable until the child ends; one broker lives at a time.
    static Queues* kept = nullptr;
    m_queues->nextKept = kept;
    kept = m_queues.release();
    --s_instanceCounter;
    return;
  }
  std::exception_ptr gone;
  try {
    gone = std::make_exception_ptr(TakeCancelled() << TagDescription("the broker was destroyed"));
  } catch (...) {
    gone = std::current_exception();
  }
  // First: its threads serve the asynchronous waits.
  if (m_queues->watch != nullptr) {
    m_queues->watch->Stop();
  }
  m_queues->async.Stop(gone);
  --s_instanceCounter;
  // A handle outlived its broker: say so, since its release will be undefined.
  try {
    std::ostringstream out;
    for (const auto& resource : m_resources) {
      if (const unsigned int inUse = UnitsInUse(*resource)) {
        out << (out.tellp() == 0 ? "" : ", ") << inUse << " of " << resource->GetName();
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
  // Waiters read the flag under the lock after they joined the queue, so
  // one that this misses sees the flag before it sleeps.
  if (!m_queues->waiters.IsEmpty()) {
    std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
    m_queues->waiters.WakeAll();
    m_queues->async.ServeReady(lock);
  }
}

EventPublisher<ICapacityBrokerEvent>& CapacityBroker::GetEventPublisher() { return m_events; }

void CapacityBroker::Serialize(boost::intrusive_ptr<IDataOutput>) {}

void CapacityBroker::Deserialize(boost::intrusive_ptr<IDataInput>) {}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const std::vector<Request>& requests) {
  const RequestList list{requests.data(), requests.size()};
  std::size_t chosen = 0;
  return TakeRequests(&list, 1, std::chrono::nanoseconds::zero(), nullptr, chosen);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const Request& request) {
  const RequestList list{&request, 1};
  std::size_t chosen = 0;
  return TakeRequests(&list, 1, std::chrono::nanoseconds::zero(), nullptr, chosen);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const std::vector<Request>& requests,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  const RequestList list{requests.data(), requests.size()};
  std::size_t chosen = 0;
  return TakeRequests(&list, 1, timeout, cancellation, chosen);
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFor(const Request& request,
                                                                           std::chrono::nanoseconds timeout,
                                                                           TakeCancellation* cancellation) {
  const RequestList list{&request, 1};
  std::size_t chosen = 0;
  return TakeRequests(&list, 1, timeout, cancellation, chosen);
}

CapacityBroker::Grant CapacityBroker::TakeFirst(const std::vector<std::vector<Request>>& alternatives) {
  return TakeFirstFor(alternatives, std::chrono::nanoseconds::zero(), nullptr);
}

CapacityBroker::Grant CapacityBroker::TakeFirstFor(const std::vector<std::vector<Request>>& alternatives,
                                                   std::chrono::nanoseconds timeout, TakeCancellation* cancellation) {
  const std::vector<RequestList> lists = AlternativesOf(alternatives);
  Grant grant;
  grant.handle = TakeRequests(lists.data(), lists.size(), timeout, cancellation, grant.alternative);
  return grant;
}

void CapacityBroker::TakeAsync(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                               Completion completion, TakeCancellation* cancellation) {
  const RequestList list{requests.data(), requests.size()};
  Enqueue(&list, 1, timeout, std::move(completion), cancellation);
}

void CapacityBroker::TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives,
                                    std::chrono::nanoseconds timeout, Completion completion,
                                    TakeCancellation* cancellation) {
  const std::vector<RequestList> lists = AlternativesOf(alternatives);
  if (lists.size() > AsyncWait::kMostAlternatives) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("An asynchronous wait takes at most 65535 alternatives"));
  }
  Enqueue(lists.data(), lists.size(), timeout, std::move(completion), cancellation);
}

void CapacityBroker::Enqueue(const RequestList* alternatives, std::size_t count, std::chrono::nanoseconds timeout,
                             Completion&& completion, TakeCancellation* cancellation) {
  auto wait = std::make_unique<AsyncWait>(m_resources, alternatives, count, std::move(completion));
  wait->cancellation = cancellation;
  wait->deadline = timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout)
                                                              : std::chrono::steady_clock::time_point::min();
  unsigned int kinds = 0;
  const bool mayWait = AnyCanEverBeMet(
      m_resources, count, [&](std::size_t position) { return alternatives[position]; }, kinds);
  wait->AskFor(kinds);
  wait->expired = timeout <= std::chrono::nanoseconds::zero() || !mayWait || kinds == 0;
  // The kind's name is not kept: a refusal that names it is made now.
  const RequestList& preferred = alternatives[0];
  for (std::size_t position = 0; position < preferred.count; ++position) {
    if (PositionOfKind(m_resources, preferred.requests[position].type) == m_resources.size()) {
      Shortfall unknown;
      unknown.request = position;
      unknown.unknownKind = true;
      wait->refusal = std::make_exception_ptr(Refusal(preferred.requests, unknown, false));
      break;
    }
  }
  std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
  AsyncWaits::Ended ended = m_queues->async.Start(wait);
  lock.unlock();
  ended.Post();
}

// The part of TakeRequests that may wait, or goes through the ledger: kept
// out of the grant at once, which it would otherwise slow with its size.
QUENDIX_NOINLINE bool CapacityBroker::Queues::Wait(const RequestList* alternatives, std::size_t count,
                                                   std::chrono::nanoseconds timeout, TakeCancellation* cancellation,
                                                   std::vector<Request>& records, Shortfall& shortfall, bool& godMode,
                                                   std::size_t& chosen, PostingTurns::Turn& turn) {
  const Table& table = m_broker.m_resources;
  const std::chrono::steady_clock::time_point deadline =
      timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout) : std::chrono::steady_clock::time_point();
  const auto alternativeAt = [alternatives](std::size_t position) { return alternatives[position]; };
  bool granted = false;
  // The asynchronous waits that this one's leaving let go, posted before it.
  AsyncWaits::Ended letGo;
  {
    std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
    unsigned int kinds = 0;
    const bool mayWait = timeout > std::chrono::nanoseconds::zero() && !m_broker.m_godMode.load() &&
                         AnyCanEverBeMet(table, count, alternativeAt, kinds) && kinds != 0;
    if (ledger != nullptr) {
      // In ledger mode the machine's table decides, and the ledger queues.
      LedgerShortfall missing;
      godMode = m_broker.m_godMode.load();
      granted = LedgerTake(*ledger, table, alternatives, count, kinds, godMode,
                           mayWait ? MachineLedger::kBehindAll : MachineLedger::kNoTicket, !mayWait, records, missing,
                           chosen);
      if (mayWait && !granted) {
        watch->Queued(0);
        granted = LedgerTakeFor(*ledger, table, waiters, lock, m_broker.m_godMode, alternatives, count, kinds, deadline,
                                cancellation, records, missing, godMode, chosen);
        // The asynchronous waits that its leaving let go.
        if (waiters.HasReady()) {
          letGo = async.EndReady();
        }
      }
      shortfall = Shortfall{missing.request, missing.free, missing.capacity, missing.heldBack, missing.unknownKind};
    } else if (!mayWait) {
      // A TakeFor that could never wait is answered as Take.
      godMode = m_broker.m_godMode.load();
      granted = DrawFirst(table, count, alternativeAt, godMode, 0, Logging::kAsTake, records, shortfall, chosen);
    } else {
      granted = DrawFirst(table, count, alternativeAt, false, HeldBackKinds(waiters.KindsAhead(nullptr), kinds, count),
                          Logging::kOnGrant, records, shortfall, chosen);
    }
    if (mayWait && !granted && ledger == nullptr) {
      BlockingWait waiter;
      waiter.kinds = kinds;
      waiter.cancellation = cancellation;
      waiters.Join(waiter);
      // However the wait ends, it leaves the queue, and the waiters that it
      // held back get their turn.
      struct Leaving {
        Queues& queues;
        WaiterQueue::Waiter& waiter;
        AsyncWaits::Ended& letGo;
        ~Leaving() {
          queues.waiters.Leave(waiter);
          letGo = queues.async.EndReady();
        }
      } leaving{*this, waiter, letGo};
      while (!granted) {
        const bool inTime = waiters.Sleep(lock, waiter, m_broker.m_godMode, deadline);
        if (cancellation != nullptr && cancellation->IsCancelled()) {
          BOOST_THROW_EXCEPTION(TakeCancelled());
        }
        godMode = m_broker.m_godMode.load();
        const unsigned int heldBack = godMode ? 0 : HeldBackKinds(waiters.KindsAhead(&waiter), kinds, count);
        if (godMode || !inTime) {
          // God mode grants at once; at the deadline a last try refuses as
          // Take does, naming the first request that cannot be met now.
          granted =
              DrawFirst(table, count, alternativeAt, godMode, heldBack, Logging::kAsTake, records, shortfall, chosen);
          break;
        }
        granted =
            DrawFirst(table, count, alternativeAt, false, heldBack, Logging::kOnGrant, records, shortfall, chosen);
      }
    }
    if (granted && m_broker.m_events.HasHandlers()) {
      turn = turns.Take();
    }
  }
  letGo.Post();
  return granted;
}

QUENDIX_FLATTEN boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeRequests(
    const RequestList* alternatives, std::size_t count, std::chrono::nanoseconds timeout,
    TakeCancellation* cancellation, std::size_t& chosen) {
  if (cancellation != nullptr && cancellation->IsCancelled()) {
    BOOST_THROW_EXCEPTION(TakeCancelled());
  }
  // Made before the lock, so that a grant allocates nothing while it is
  // held; its memory goes again with `memory` unless the grant passes it on.
  auto* const handle = new BusyResource(this, alternatives[0].requests, alternatives[0].count);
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
  if (timeout <= std::chrono::nanoseconds::zero() && m_queues->ledger == nullptr) {
    // Take: answered at once, from this process's table.
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    godMode = m_godMode.load();
    granted = DrawFirst(
        m_resources, count, [alternatives](std::size_t position) { return alternatives[position]; }, godMode, 0,
        Logging::kAsTake, records, shortfall, chosen);
    if (granted && m_events.HasHandlers()) {
      turn = m_queues->turns.Take();
    }
  } else {
    granted = m_queues->Wait(alternatives, count, timeout, cancellation, records, shortfall, godMode, chosen, turn);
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
      m_events.NotifyShared(&ICapacityBrokerEvent::OnTaken, RecordsShare(*handle));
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
    usage[position].waiting = m_queues->waiters.CountAsking(position);
  }
  return usage;
}

MachineUsage CapacityBroker::GetMachineUsage() const {
  if (m_queues->ledger == nullptr) {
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
  return m_queues->ledger->Usage();
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFakeResource() {
  return boost::intrusive_ptr<BusyResource>(new BusyResource(nullptr, std::vector<Request>(), true));
}

QUENDIX_FLATTEN void CapacityBroker::Free(const BusyResource& handle) noexcept {
  // The last OnFreed task takes this hold over; then the records may go as
  // soon as that task has run, so nothing after the posting reads them.
  RecordsShare hold = RecordsShare::AdoptingReferencesHold(handle);
  const std::vector<Request>& records = handle.m_held != nullptr ? *handle.m_held : handle.m_requests;
  // Posted as it goes, after this OnFreed, whose turn ends first.
  AsyncWaits::Ended served;
  std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
  PostingTurns::Turn turn = GiveUnitsBack(m_resources, m_queues->waiters, m_queues->turns, m_queues->async,
                                          m_queues->ledger.get(), m_events.HasHandlers(), records, served);
  lock.unlock();
  if (turn) {
    turn.Wait();
    try {
      if (handle.m_held == nullptr) {
        m_events.NotifyShared(&ICapacityBrokerEvent::OnFreed, std::move(hold));
      } else {
        // What is left after GiveBack, which the records that the tasks
        // share no longer say.
        m_events.Notify(OnFreedCall(records));
      }
    } catch (...) {
      // Free runs in a destructor: the failure is reported, never thrown.
      LOG(ERROR) << "Returning units failed while posting OnFreed: " << CurrentExceptionText();
    }
  }
}

void CapacityBroker::BusyResource::GiveBack(const std::string& type, unsigned int units) {
  // One record per record lowered, with the units that it gave back.
  std::vector<Request> returned;
  unsigned int held = 0;
  AsyncWaits::Ended served;
  PostingTurns::Turn turn;
  if (m_owner != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    for (const Request& record : GetRecords()) {
      held += record.type == type ? record.amount : 0;
    }
    if (units != 0 && units <= held) {
      // Rare enough to allocate under the lock, but before anything changes.
      if (m_held == nullptr) {
        m_held = std::make_unique<std::vector<Request>>(m_requests);
      }
      std::vector<Request>& records = *m_held;
      returned.reserve(records.size());
      unsigned int left = units;
      for (auto record = records.rbegin(); record != records.rend() && left != 0; ++record) {
        if (record->type == type && record->amount != 0) {
          returned.push_back(*record);
          returned.back().amount = std::min(left, record->amount);
          record->amount -= returned.back().amount;
          left -= returned.back().amount;
        }
      }
      std::reverse(returned.begin(), returned.end());
      if (!m_noFree) {
        Queues& queues = *m_owner->m_queues;
        turn = GiveUnitsBack(m_owner->m_resources, queues.waiters, queues.turns, queues.async, queues.ledger.get(),
                             m_owner->m_events.HasHandlers(), returned, served);
      }
    }
  }
  if (units > held) {
    BOOST_THROW_EXCEPTION(ComputingResourceException()
                          << ComputingResourceException::TagResourceType(type)
                          << ComputingResourceException::TagRequestedAmount(units)
                          << TagDescription("the handle holds only " + std::to_string(held) + " units of the kind"));
  }
  if (turn) {
    turn.Wait();
    // Ended before the waits that these units served are posted, however
    // the posting goes.
    PostingTurns::Turn posting(std::move(turn));
    m_owner->m_events.Notify(OnFreedCall(returned));
  }
}

}  // namespace Core
}  // namespace Quendix
