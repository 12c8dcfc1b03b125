// The ledger's counting: joining its table, grants, returns, capacities and
// the counters, and the checks of the counts that come before every grant;
// see MachineLedger.h for the design. The counts are a slot's held units
// (the truth) and the header's inUse (their sum); a grant draws by the
// broker's rules (UnitsToDraw, HeldBackKinds) from what the capacity and
// this process's limit leave, checks the counts of the kinds it touches
// before it hands out a unit or tells a refusal, and writes the slot's
// count before the header's, so that a holder that dies between them
// leaves what Recover rebuilds.
#include "Core/CapacityBroker/MachineLedger.h"

#include <algorithm>
#include <climits>

#include <glog/logging.h>

#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/LedgerDevices.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineLedgerLocked.h"

namespace Quendix {
namespace Core {

namespace {

[[noreturn]] void Unavailable(const std::string& what) {
  BOOST_THROW_EXCEPTION(LedgerUnavailable() << TagDescription(what));
}

// The kind's table position, kLedgerKinds for none: told apart by length
// first, so that a grant compares one name, not each in turn.
std::size_t KindOf(const std::string& type) {
  std::size_t position = kLedgerKinds;
  switch (type.size()) {
    case 2:
      position = 2;  // IM
      break;
    case 3:
      position = 0;  // CPU
      break;
    case 5:
      position = type[0] == 'N' ? 1 : 3;  // NVENC, VT_HW
      break;
    case 6:
      position = 4;  // AMFENC
      break;
    default:
      return kLedgerKinds;
  }
  return KindName(position) == type ? position : kLedgerKinds;
}

}  // namespace

MachineLedger::MachineLedger(const LedgerOptions& options, const Capacities& wanted, const Capacities& limits)
    : m_table(options), m_lock(m_table.File()), m_limits(limits) {
  Join(options, wanted);
}

MachineLedger::~MachineLedger() {
  if (m_table.File().Inherited()) return;  // the slot is the parent's
  try {
    Locked locked(*this);
    Reclaim(m_slot, false);
  } catch (...) {
    // The slot is left as it is; the next sweep reclaims it once the file
    // closes below.
  }
}

void MachineLedger::Join(const LedgerOptions& options, const Capacities& wanted) {
  LedgerTable::Joining joining(m_table);
  m_slot = m_table.Open(options, wanted, m_capacities, m_capacityChanges);
  m_slots = m_table.Slots();
  m_lock.Bind(Header().lockWord, m_slot, m_slots);
  m_wakes.assign(m_slots, 0u);
  const std::uint32_t slot = m_slot;
  Locked locked(*this);
  if (Slot(slot).state == kSlotLive) {
    Reclaim(slot, true);
  }
  Header().slotsUsed = std::max(Header().slotsUsed, slot + 1);
  LedgerSlot& mine = Slot(slot);
  mine.pid = LedgerFile::ProcessId();
  std::fill(std::begin(mine.held), std::end(mine.held), 0u);
  mine.waiting = 0;
  std::fill(std::begin(mine.tickets), std::end(mine.tickets), 0u);
  std::fill(std::begin(mine.waitingFor), std::end(mine.waitingFor), 0u);
  // No thread of a process that had the slot before is left to sleep.
  mine.sleepingFor.store(0, std::memory_order_relaxed);
  ++mine.generation;
  mine.state = kSlotLive;
  m_joined = true;
  if (options.reclaimAtJoin) {
    Sweep(true);
  }
}

bool MachineLedger::Grant(const Request* requests, std::size_t count, std::uint64_t ticket,
                          std::vector<Request>& records, LedgerShortfall& shortfall, unsigned int kinds,
                          std::size_t alternatives, Queueing* queueing) {
  if (m_table.File().Inherited()) m_table.File().RefuseInherited();
  Locked locked(*this);
  LedgerHeader& header = Header();
  LedgerSlot& mine = Slot(m_slot);
  for (bool swept = false;; swept = true) {
    const unsigned int heldBack = Core::HeldBackKinds(KindsAhead(ticket), kinds, alternatives);
    Capacities drawn{};
    unsigned int touched = 0;
    bool granted = true;
    for (std::size_t position = 0; position < count && granted; ++position) {
      const Request& request = requests[position];
      const std::size_t kind = KindOf(request.type);
      if (kind == kLedgerKinds) {
        shortfall = LedgerShortfall{position, 0, 0, false, true};
        return false;
      }
      touched |= 1u << kind;
      // The free units of a kind, less what earlier requests of the list
      // drew, and within this process's own limit of the kind. Read before
      // the counts are checked: what an overwritten count gives here is
      // never drawn, since the check below refuses first.
      const unsigned int left = std::min(
          m_capacities[kind] > header.inUse[kind] + drawn[kind] ? m_capacities[kind] - header.inUse[kind] - drawn[kind]
                                                                : 0u,
          m_limits[kind] > m_held[kind] + drawn[kind] ? m_limits[kind] - m_held[kind] - drawn[kind] : 0u);
      unsigned int amount = 0;
      Request& record = records[position];
      record.resourceIndex = static_cast<unsigned int>(kind);
      const bool held = request.amount != 0 && (heldBack & (1u << kind)) != 0;
      if (held || !UnitsToDraw(request, left, amount)) {
        shortfall = LedgerShortfall{position, left, std::min(m_capacities[kind], m_limits[kind]), held, false};
        granted = false;
        continue;
      }
      record.amount = amount;
      drawn[kind] += amount;
    }
    // Before any unit is drawn, and before a refusal is told: no answer on
    // counts that the slots do not add up to.
    CheckCounts(kLedgerSpeedDevices ? touched : kLedgerAllKinds);
    if (granted) {
      for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
        if (drawn[kind] != 0) {
          mine.held[kind] += drawn[kind];
          m_held[kind] += drawn[kind];
          ++header.counters.grants[kind];
          LedgerReached(LedgerPoint::kBetweenKinds);
          header.inUse[kind] += drawn[kind];
        }
      }
      ++header.changes;
      if (queueing != nullptr && queueing->leave && ticket != kNoTicket && ticket != kBehindAll) {
        LeaveQueue(ticket, queueing->kinds, queueing->next);
        queueing->left = true;
      }
      LedgerReached(LedgerPoint::kBeforeUnlock);
      return true;
    }
    // Units of dead processes may be waiting to come back.
    if (swept || !Sweep(false)) {
      if (queueing != nullptr && queueing->join && ticket == kBehindAll) {
        queueing->ticket = JoinQueue(queueing->kinds);
      }
      return false;
    }
  }
}

void MachineLedger::Return(const std::vector<Request>& records) noexcept {
  if (m_table.File().Inherited()) return;  // the parent still holds them
  try {
    Locked locked(*this);
    LedgerHeader& header = Header();
    LedgerSlot& mine = Slot(m_slot);
    unsigned int returned = 0;
    for (const Request& record : records) {
      const std::size_t kind = record.resourceIndex;
      if (kind >= kLedgerKinds || record.amount == 0) {
        continue;
      }
      // Never below 0, even in a table overwritten by another process.
      const std::uint32_t amount = std::min({record.amount, mine.held[kind], m_held[kind]});
      mine.held[kind] -= amount;
      m_held[kind] -= amount;
      header.inUse[kind] -= std::min(amount, header.inUse[kind]);
      returned |= 1u << kind;
    }
    if (returned != 0) {
      ++header.changes;
      BumpReturns();
      WakeFirst(returned);
    }
  } catch (...) {
    LOG(ERROR) << "Returning units to the ledger " << Path() << " failed; they stay counted until this process ends";
  }
}

void MachineLedger::SetCapacities(const Capacities& capacities, unsigned int kinds) {
  if (m_table.File().Inherited()) m_table.File().RefuseInherited();
  Locked locked(*this);
  LedgerHeader& header = Header();
  CheckCounts(kLedgerAllKinds);
  unsigned int grown = 0;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    if (((kinds >> kind) & 1u) != 0) {
      grown |= capacities[kind] > m_capacities[kind] ? 1u << kind : 0u;
      header.capacity[kind] = capacities[kind];
      header.ceiling[kind] = std::max(capacities[kind], header.inUse[kind]);
      m_capacities[kind] = capacities[kind];
    }
  }
  header.capacityCheck = LedgerCapacityCheck(header.capacity);
  m_capacityChanges = header.capacityChanges.fetch_add(1, std::memory_order_relaxed) + 1;
  ++header.changes;
  if (grown != 0) {
    // Woken as by a return of those kinds: the first waiter of each tries,
    // and each grant's leaving wakes the next.
    header.returns.fetch_add(1);
    WakeFirst(grown);
  }
}

void MachineLedger::Record(LedgerOutcome outcome, unsigned int kinds) noexcept {
  if (m_table.File().Inherited()) return;
  try {
    Locked locked(*this);
    LedgerCounters& counters = Header().counters;
    auto& counts = outcome == LedgerOutcome::kRefused    ? counters.refusals
                   : outcome == LedgerOutcome::kDeadline ? counters.deadlines
                                                         : counters.cancellations;
    for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
      counts[kind] += (kinds >> kind) & 1u;
    }
  } catch (...) {
    // A count is not worth a failure of the call that it counts.
  }
}

void MachineLedger::RecordWait(std::chrono::nanoseconds waited) noexcept {
  if (m_table.File().Inherited()) return;
  const auto micros = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
  std::size_t bucket = 0;
  while (bucket < kLedgerWaitBounds.size() && micros > kLedgerWaitBounds[bucket]) {
    ++bucket;
  }
  try {
    Locked locked(*this);
    LedgerCounters& counters = Header().counters;
    ++counters.waitBuckets[bucket];
    counters.waitMicroseconds += micros;
  } catch (...) {
  }
}

bool MachineLedger::Refresh() {
  if (m_table.File().Inherited() || Header().capacityChanges.load(std::memory_order_relaxed) == m_capacityChanges) {
    return false;
  }
  Locked locked(*this);
  CheckCounts(kLedgerAllKinds);
  return true;
}

void MachineLedger::FollowCapacities() {
  LedgerHeader& header = Header();
  const std::uint32_t changes = header.capacityChanges.load(std::memory_order_relaxed);
  if (changes != m_capacityChanges) {
    if (header.capacityCheck != LedgerCapacityCheck(header.capacity)) {
      Poison("the check of its capacities was overwritten");
    }
    std::copy(std::begin(header.capacity), std::end(header.capacity), m_capacities.begin());
    m_capacityChanges = changes;
  }
}

void MachineLedger::CheckCounts(unsigned int kinds) {
  FollowCapacities();
  if (!CountsAddUp(kinds)) {
    PoisonCounts(kinds);
  }
  // Units above a lowered capacity came back: the ceiling follows them down.
  LedgerHeader& header = Header();
  for (unsigned int left = kinds & kLedgerAllKinds; left != 0; left &= left - 1) {
    const auto kind = static_cast<std::size_t>(__builtin_ctz(left));
    if (header.ceiling[kind] > m_capacities[kind]) {
      header.ceiling[kind] = std::max(m_capacities[kind], header.inUse[kind]);
    }
  }
}

bool MachineLedger::CountsAddUp(unsigned int kinds) const noexcept {
  const LedgerHeader& header = Header();
  if (header.state != kLedgerReady || header.magic != kLedgerMagic || header.layoutVersion != kLedgerLayoutVersion ||
      header.slotCount != m_slots || header.slotsUsed > m_slots || (m_joined && header.slotsUsed <= m_slot)) {
    return false;
  }
  const LedgerSlot& mine = Slot(m_slot);
  std::uint32_t differs = 0;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    differs |= m_held[kind] ^ mine.held[kind];
  }
  if (m_joined && (mine.state != kSlotLive || differs != 0)) {
    return false;
  }
  kinds &= kLedgerAllKinds;
  std::array<std::uint64_t, kLedgerKinds> sums{};
  bool sound = true;
  for (std::uint32_t slot = 0; slot < header.slotsUsed; ++slot) {
    const LedgerSlot& record = Slot(slot);
    std::uint32_t held = 0;
    for (unsigned int left = kinds; left != 0; left &= left - 1) {
      const auto kind = static_cast<std::size_t>(__builtin_ctz(left));
      sums[kind] += record.held[kind];
      held |= record.held[kind];
    }
    sound = sound && (record.state == kSlotLive || (record.state == kSlotFree && held == 0));
  }
  for (unsigned int left = kinds; left != 0; left &= left - 1) {
    const auto kind = static_cast<std::size_t>(__builtin_ctz(left));
    sound = sound && header.capacity[kind] == m_capacities[kind] && sums[kind] == header.inUse[kind] &&
            sums[kind] <= std::max(m_capacities[kind], header.ceiling[kind]);
  }
  return sound;
}

QUENDIX_LEDGER_COLD void MachineLedger::PoisonCounts(unsigned int kinds) {
  const LedgerHeader& header = Header();
  if (header.state != kLedgerReady) {
    if (header.state == kLedgerPoisoned) {
      RefusePoisoned();
    }
    Poison("its state was overwritten");
  }
  if (header.magic != kLedgerMagic || header.layoutVersion != kLedgerLayoutVersion || header.slotCount != m_slots ||
      header.slotsUsed > m_slots || (m_joined && header.slotsUsed <= m_slot)) {
    Poison("its header was overwritten");
  }
  const LedgerSlot& mine = Slot(m_slot);
  if (m_joined && (mine.state != kSlotLive || !std::equal(m_held.begin(), m_held.end(), std::begin(mine.held)))) {
    Poison("the slot of this process was overwritten");
  }
  // Wide enough that no overwritten count can wrap the sum. Only `kinds`
  // are added up: the others' counts decide nothing of this grant, and are
  // checked with their own grants and at every sweep.
  kinds &= kLedgerAllKinds;
  std::array<std::uint64_t, kLedgerKinds> sums{};
  for (std::uint32_t slot = 0; slot < header.slotsUsed; ++slot) {
    const LedgerSlot& record = Slot(slot);
    std::uint32_t freeHeld = 0;
    for (unsigned int left = kinds; left != 0; left &= left - 1) {
      const auto kind = static_cast<std::size_t>(__builtin_ctz(left));
      sums[kind] += record.held[kind];
      freeHeld |= record.held[kind];
    }
    if (record.state != kSlotLive && (record.state != kSlotFree || freeHeld != 0)) {
      Poison("process slot " + std::to_string(slot) + " was overwritten");
    }
  }
  for (unsigned int left = kinds; left != 0; left &= left - 1) {
    const auto kind = static_cast<std::size_t>(__builtin_ctz(left));
    if (header.capacity[kind] != m_capacities[kind]) {
      Poison("the capacity of " + KindName(kind) + " was overwritten");
    }
    // Above a capacity only while units taken before it shrank come back.
    const std::uint64_t most = std::max(m_capacities[kind], header.ceiling[kind]);
    if (sums[kind] != header.inUse[kind] || sums[kind] > most) {
      Poison("its processes hold " + std::to_string(sums[kind]) + " of " + KindName(kind) + ", " +
             std::to_string(header.inUse[kind]) + " are written in use, of a capacity of " +
             std::to_string(m_capacities[kind]));
    }
  }
}

void MachineLedger::Validate() {
  LedgerHeader& header = Header();
  CheckCounts(kLedgerAllKinds);
  // A grant reads the capacities, which CheckCounts compares; the check
  // word is what a joiner trusts them by.
  if (header.capacityCheck != LedgerCapacityCheck(header.capacity)) {
    Poison("the check of its capacities was overwritten");
  }
  for (std::uint32_t slot = header.slotsUsed; slot < m_slots; ++slot) {
    const LedgerSlot& record = Slot(slot);
    if (record.state != kSlotFree ||
        std::any_of(std::begin(record.held), std::end(record.held), [](std::uint32_t held) { return held != 0; })) {
      Poison("process slot " + std::to_string(slot) + ", above the slots used, was overwritten");
    }
  }
  CountWaiting();
}

void MachineLedger::Poison(const std::string& reason) {
  Header().state = kLedgerPoisoned;
  // Once per process: a capacity check found overwritten is found again by
  // every later call, before the state that it poisoned.
  if (!m_poisonLogged) {
    LOG(ERROR) << "The ledger " << Path() << " is corrupt (" << reason
               << "): every grant is refused. To recover, stop every process that uses it; the next one to open it "
                  "rebuilds it (or delete "
               << Path() << ")";
    m_poisonLogged = true;
  }
  RefusePoisoned();
}

void MachineLedger::RefusePoisoned() {
  if (!m_poisonLogged) {
    m_poisonLogged = true;
    LOG(ERROR) << "The ledger " << Path()
               << " is corrupt: every grant is refused. To recover, stop every process that uses it; the next one "
                  "to open it rebuilds it (or delete "
               << Path() << ")";
  }
  Unavailable("The ledger " + Path() + " is corrupt; stop every process that uses it to have it rebuilt");
}

}  // namespace Core
}  // namespace Quendix
