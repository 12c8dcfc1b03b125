// Internal to the library: not for hosts; may change at any time.
//
// The definitions of BasicMachineLedger's members, for the translation units
// that instantiate it: the library's (MachineLedger.cpp) and a test's with
// its own Seam.
#ifndef QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGERIMPL_H
#define QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGERIMPL_H

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <sstream>
#include <thread>

#include <glog/logging.h>

#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/Host/IComputingResource.h"

// The ledger's speed devices, which QUENDIX_PLAIN turns off for the
// benchmarks' rows beside the plain way (bench/ledger): the grant's check
// of only the kinds it touches, scans that stop at the slots used, plain
// stores for words written under the lock alone, no wake's system call for
// a slot with no sleeper, a single list not copied again, a wait's joining and leaving in the hold of the lock of its
// tries (LedgerGrant.cpp), and the reasons of a poisoning kept off the grant's path.
#if defined(QUENDIX_PLAIN)
#define QUENDIX_LEDGER_COLD
#else
#if defined(__GNUC__) || defined(__clang__)
#define QUENDIX_LEDGER_COLD __attribute__((noinline, cold))
#else
#define QUENDIX_LEDGER_COLD
#endif
#endif

namespace Quendix {
namespace Core {

namespace ledger_detail {

#if defined(QUENDIX_PLAIN)
constexpr bool kSpeedDevices = false;
#else
constexpr bool kSpeedDevices = true;
#endif

// The order of this array is the table order: a position here indexes held, inUse and capacity and
// is the bit number in a waiter's kinds. Reordering it changes what the counts of an existing
// table mean. `position` must be below kLedgerKinds.
inline const std::string& KindName(std::size_t position) {
  static const std::array<const std::string*, kLedgerKinds> names = {
      &IComputingResource::CPU, &IComputingResource::NVENC, &IComputingResource::IM, &IComputingResource::VT_HW,
      &IComputingResource::AMFENC};
  return *names[position];
}

// The kind's table position, kLedgerKinds for none: told apart by length
// first, so that a grant compares one name, not each in turn.
inline std::size_t KindOf(const std::string& type) {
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

[[noreturn]] inline void Unavailable(const std::string& what) {
  BOOST_THROW_EXCEPTION(LedgerUnavailable() << TagDescription(what));
}

// The options' file, once they are known to be sound: a refused join leaves
// no file behind.
inline LedgerFile* OpenFile(const LedgerOptions& options) {
  if (options.maxProcesses < 1 || options.maxProcesses > kLedgerMaxSlots) {
    Unavailable("A ledger holds 1 to " + std::to_string(kLedgerMaxSlots) + " processes, not " +
                std::to_string(options.maxProcesses));
  }
  return new LedgerFile(options.folder, options.name, options.shareWithGroup);
}

inline std::string CapacitiesText(const std::array<unsigned int, kLedgerKinds>& capacities) {
  std::ostringstream out;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    out << (kind == 0 ? "" : ", ") << KindName(kind) << " " << capacities[kind];
  }
  return out.str();
}

}  // namespace ledger_detail

// Holds the table lock for a scope.
template <typename Seam>
class BasicMachineLedger<Seam>::Locked {
 public:
  // A lock taken over from a dead holder is repaired before the scope's body runs, so the body
  // does not work on half-written counts.
  explicit Locked(BasicMachineLedger& ledger) : m_ledger(ledger) {
    if (m_ledger.Lock()) {
      try {
        m_ledger.Recover();
      } catch (...) {
        // A constructor that throws gets no destructor call, so the lock must be released here or
        // this live process would keep it.
        m_ledger.Unlock();
        throw;
      }
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { m_ledger.Unlock(); }

 private:
  BasicMachineLedger& m_ledger;
};

template <typename Seam>
BasicMachineLedger<Seam>::BasicMachineLedger(const LedgerOptions& options, const Capacities& wanted,
                                             const Capacities& limits)
    : m_file(ledger_detail::OpenFile(options)), m_limits(limits) {
  Join(options, wanted);
}

template <typename Seam>
BasicMachineLedger<Seam>::~BasicMachineLedger() {
  if (m_file->Inherited()) return;  // the slot is the parent's
  try {
    Locked locked(*this);
    Reclaim(m_slot, false);
  } catch (...) {
    // The slot is left as it is; the next sweep reclaims it once the file
    // closes below.
  }
}

// The slots follow the header directly. There is no bounds check: `slot` must be below m_slots.
template <typename Seam>
LedgerSlot& BasicMachineLedger<Seam>::Slot(std::uint32_t slot) const {
  return reinterpret_cast<LedgerSlot*>(static_cast<char*>(m_table) + kLedgerHeaderBytes)[slot];
}

template <typename Seam>
void BasicMachineLedger<Seam>::Join(const LedgerOptions& options, const Capacities& wanted) {
  struct JoinLock {
    LedgerFile& file;
    explicit JoinLock(LedgerFile& f) : file(f) { file.LockJoin(); }
    ~JoinLock() { file.UnlockJoin(); }
  } joining(*m_file);
  const std::size_t size = m_file->Size();
  std::string foreign;
  if (size >= kLedgerHeaderBytes) {
    m_table = m_file->Map(kLedgerHeaderBytes);
    const LedgerHeader& header = Header();
    if (header.magic != kLedgerMagic) {
      foreign = "is no ledger of this library";
    } else if (header.layoutVersion != kLedgerLayoutVersion) {
      foreign = "has layout version " + std::to_string(header.layoutVersion) + " (this library's is " +
                std::to_string(kLedgerLayoutVersion) + ")";
    } else if (header.state == kLedgerBuilding || header.slotCount < 1 || header.slotCount > kLedgerMaxSlots ||
               header.totalBytes != size || LedgerBytes(header.slotCount) != size) {
      foreign = "is not whole";
    } else if (header.state != kLedgerReady && header.state != kLedgerPoisoned) {
      foreign = "has an unknown state";
    } else if (header.slotsUsed > header.slotCount || header.capacityCheck != LedgerCapacityCheck(header.capacity)) {
      foreign = "is corrupt";
    }
  } else if (size != 0) {
    foreign = "is not whole";
  }
  const bool poisoned = foreign.empty() && size != 0 && Header().state == kLedgerPoisoned;
  const bool othersPresent = m_file->OthersPresent();
  if ((!foreign.empty() || poisoned) && othersPresent) {
    ledger_detail::Unavailable("The ledger file " + Path() + " " + (poisoned ? std::string("is corrupt") : foreign) +
                               " and another process uses it; stop the processes that use it to have it rebuilt");
  }
  if (size == 0 || !foreign.empty() || poisoned) {
    RefuseAnotherTable();
    if (size != 0) {
      LOG(INFO) << "Rebuilding the ledger file " << Path() << ", which "
                << (poisoned ? std::string("was corrupt") : foreign) << " and which no process uses";
    }
    Build(options.maxProcesses, wanted);
  } else {
    m_slots = Header().slotCount;
    m_table = m_file->Map(size);
    RefuseAnotherTable();
    m_capacityChanges = Header().capacityChanges.load(std::memory_order_relaxed);
    std::copy(std::begin(Header().capacity), std::end(Header().capacity), m_capacities.begin());
    if (m_capacities != wanted) {
      LOG(WARNING) << "Adopting the capacities of the ledger " << Path() << ": "
                   << ledger_detail::CapacitiesText(m_capacities) << " (this process asked for "
                   << ledger_detail::CapacitiesText(wanted) << ")";
    }
  }
  m_file->MarkPresent();
  std::uint32_t slot = 0;
  // A reader first tries the slots that no dead process left units in.
  if (!options.reclaimAtJoin) {
    while (slot < m_slots && (Slot(slot).state == kSlotLive || !m_file->TryLockSlot(slot))) {
      ++slot;
    }
  }
  if (slot == m_slots || options.reclaimAtJoin) {
    slot = 0;
    while (slot < m_slots && !m_file->TryLockSlot(slot)) {
      ++slot;
    }
  }
  if (slot == m_slots) {
    ledger_detail::Unavailable("The ledger " + Path() + " is full: all of its " + std::to_string(m_slots) +
                               " process slots are taken by live processes");
  }
  if (!m_file->ClaimSlotName(slot)) {
    ledger_detail::Unavailable(AnotherTableInUse(slot));
  }
  m_slot = slot;
  m_wakes.assign(m_slots, 0u);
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

template <typename Seam>
std::string BasicMachineLedger<Seam>::AnotherTableInUse(std::uint32_t slot) const {
  return "The ledger file " + Path() +
         " was removed or replaced while processes still use the table that it held (a live process has its slot " +
         std::to_string(slot) +
         "): new processes can join once those have ended. Remove a ledger file only when "
         "no process uses it";
}

template <typename Seam>
void BasicMachineLedger<Seam>::RefuseAnotherTable() {
  // A process that dies now frees its slot's lock and its name one after
  // the other, so a difference is looked at again before it counts.
  for (int look = 0;; ++look) {
    std::uint32_t foreign = kLedgerMaxSlots;
    for (std::uint32_t slot = 0; slot < kLedgerMaxSlots && foreign == kLedgerMaxSlots; ++slot) {
      if (m_file->SlotNameTaken(slot) && !(slot < m_slots && m_file->SlotHeld(slot))) {
        foreign = slot;
      }
    }
    if (foreign == kLedgerMaxSlots) {
      return;
    }
    if (look == 3) {
      ledger_detail::Unavailable(AnotherTableInUse(foreign));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

template <typename Seam>
void BasicMachineLedger<Seam>::Build(std::uint32_t slots, const Capacities& wanted) {
  const std::uint32_t bytes = LedgerBytes(slots);
  m_file->Resize(0);
  m_file->Resize(bytes);
  m_table = m_file->Map(bytes);
  m_slots = slots;
  m_capacities = wanted;
  LedgerHeader& header = Header();
  header.magic = kLedgerMagic;
  header.layoutVersion = kLedgerLayoutVersion;
  header.totalBytes = bytes;
  header.slotCount = m_slots;
  header.nextTicket = 1;
  std::copy(wanted.begin(), wanted.end(), std::begin(header.capacity));
  std::copy(wanted.begin(), wanted.end(), std::begin(header.ceiling));
  header.capacityCheck = LedgerCapacityCheck(header.capacity);
  // Written last: a joiner killed before this leaves a table that the next
  // joiner builds again.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  header.state = kLedgerReady;
}

template <typename Seam>
bool BasicMachineLedger<Seam>::Lock() {
  LedgerHeader& header = Header();
  const std::uint32_t me = m_slot + 1;
  // The next holding after `word`, by this process, with `mark` as its
  // contended mark.
  const auto takenBy = [me](std::uint32_t word, std::uint32_t mark) {
    return ((word & ~(kLockHolderMask | kLockContended)) + kLockCountOne) | mark | me;
  };
  std::uint32_t mark = 0;
  std::uint32_t seen = header.lockWord.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & kLockHolderMask) == 0) {
      if (header.lockWord.compare_exchange_weak(seen, takenBy(seen, mark), std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        Seam::Reached(LedgerPoint::kLocked);
        return false;
      }
      continue;
    }
    // Held: marked contended, and slept on. (A spin before the sleep bought
    // no contended throughput and cost system calls, measured with
    // bench/ledger.)
    if ((seen & kLockContended) == 0 &&
        !header.lockWord.compare_exchange_weak(seen, seen | kLockContended, std::memory_order_relaxed)) {
      continue;
    }
    seen |= kLockContended;
    // Others may sleep too: this process takes the lock marked, so that its
    // unlock wakes the next.
    mark = kLockContended;
    LedgerFile::Wait(header.lockWord, seen, kHolderCheck);
    const std::uint32_t now = header.lockWord.load();
    if ((now | kLockContended) == seen) {
      // The same holding of the lock for a whole check: has its holder died?
      // This process never waits for a lock it holds, so its own slot named
      // there is a dead process's that it since took over.
      const std::uint32_t holder = (seen & kLockHolderMask) - 1;
      if (holder >= m_slots || holder == m_slot || !m_file->SlotHeld(holder)) {
        std::uint32_t expected = now;
        if (header.lockWord.compare_exchange_strong(expected, takenBy(now, kLockContended),
                                                    std::memory_order_acquire)) {
          Seam::Reached(LedgerPoint::kLocked);
          LOG(WARNING) << "Took the lock of the ledger " << Path() << " over from a dead process";
          return true;
        }
      }
    }
    seen = header.lockWord.load(std::memory_order_relaxed);
  }
}

template <typename Seam>
void BasicMachineLedger<Seam>::Unlock() noexcept {
  LedgerHeader& header = Header();
  // The holder and the mark go together: a taker that comes after this
  // finds the lock free, and one that slept is woken below.
  if ((header.lockWord.fetch_and(~(kLockHolderMask | kLockContended), std::memory_order_release) & kLockContended) !=
      0) {
    LedgerFile::WakeOne(header.lockWord);
  }
  // Between the wake counts' bumps and the clearing of the bits slept for,
  // as between a sleeper's setting of its bits and its sleep's read of the
  // wake count: a sleeper whose bits come after the clearing sees the bump,
  // and does not sleep.
  if (m_wakeEnd != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  for (std::uint32_t slot = 0; slot < m_wakeEnd; ++slot) {
    const unsigned int bits = m_wakes[slot];
    if (bits != 0) {
      if (!ledger_detail::kSpeedDevices || (Slot(slot).sleepingFor.fetch_and(~bits) & bits) != 0) {
        LedgerFile::WakeBits(Slot(slot).wakes, bits);
      }
      m_wakes[slot] = 0;
    }
  }
  m_wakeEnd = 0;
}

template <typename Seam>
void BasicMachineLedger<Seam>::Recover() {
  LedgerHeader& header = Header();
  if (header.state != kLedgerReady || header.slotsUsed > m_slots) {
    return;
  }
  // The dead holder may have written a slot's count and not yet the header's.
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    std::uint32_t held = 0;
    for (std::uint32_t slot = 0; slot < header.slotsUsed; ++slot) {
      held += Slot(slot).held[kind];
    }
    if (header.inUse[kind] != held) {
      LOG(WARNING) << "Rebuilt the count of " << ledger_detail::KindName(kind) << " in use of the ledger " << Path()
                   << " after its lock holder died: " << header.inUse[kind] << " was written, its processes hold "
                   << held;
      header.inUse[kind] = held;
    }
  }
  Sweep(true);
}

template <typename Seam>
bool BasicMachineLedger<Seam>::Sweep(bool force) {
  LedgerHeader& header = Header();
  // This process's own clock: another's may differ (a time namespace).
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - m_lastSweep < kSweepInterval) {
    return false;
  }
  m_lastSweep = now;
  if (!m_changeLogged) {
    const std::string change = m_file->ChangeOnDisk();
    if (!change.empty()) {
      m_changeLogged = true;
      LOG(ERROR) << "The ledger file " << Path() << " " << change
                 << " while this process uses it: the processes that use it keep one budget, and new processes "
                    "are refused until they have all ended. Remove a ledger file only when no process uses it";
    }
  }
  bool reclaimed = false;
  for (std::uint32_t slot = 0; slot < m_slots; ++slot) {
    if (slot != m_slot && Slot(slot).state == kSlotLive && !m_file->SlotHeld(slot)) {
      const std::uint64_t before = header.changes;
      Reclaim(slot, true);
      reclaimed = reclaimed || header.changes != before;
    }
  }
  Validate();
  return reclaimed;
}

template <typename Seam>
void BasicMachineLedger<Seam>::Reclaim(std::uint32_t slot, bool died) {
  LedgerHeader& header = Header();
  LedgerSlot& dead = Slot(slot);
  std::ostringstream units;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    const std::uint32_t held = dead.held[kind];
    if (held != 0) {
      units << (units.tellp() == 0 ? "" : ", ") << held << " of " << ledger_detail::KindName(kind);
    }
    header.inUse[kind] -= std::min(held, header.inUse[kind]);
    header.counters.reclaimed[kind] += died ? held : 0;
    dead.held[kind] = 0;
    Seam::Reached(LedgerPoint::kReclaiming);
  }
  dead.waiting = 0;
  std::fill(std::begin(dead.tickets), std::end(dead.tickets), 0u);
  std::fill(std::begin(dead.waitingFor), std::end(dead.waitingFor), 0u);
  dead.state = kSlotFree;
  ++dead.generation;
  if (units.tellp() != 0 && died) {
    LOG(INFO) << "Reclaimed " << units.str() << " from dead process " << dead.pid << " of the ledger " << Path();
  }
  if (units.tellp() != 0) {
    ++header.changes;
  }
  BumpReturns();
  CountWaiting();
  // Its units came back and its waiters no longer hold anyone back: every
  // waiter may try.
  WakeFirst(kLedgerAllKinds, true);
}

template <typename Seam>
void BasicMachineLedger<Seam>::FollowCapacities() {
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

template <typename Seam>
void BasicMachineLedger<Seam>::CheckCounts(unsigned int kinds) {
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

template <typename Seam>
bool BasicMachineLedger<Seam>::CountsAddUp(unsigned int kinds) const noexcept {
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

template <typename Seam>
QUENDIX_LEDGER_COLD void BasicMachineLedger<Seam>::PoisonCounts(unsigned int kinds) {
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
      Poison("the capacity of " + ledger_detail::KindName(kind) + " was overwritten");
    }
    // Above a capacity only while units taken before it shrank come back.
    const std::uint64_t most = std::max(m_capacities[kind], header.ceiling[kind]);
    if (sums[kind] != header.inUse[kind] || sums[kind] > most) {
      Poison("its processes hold " + std::to_string(sums[kind]) + " of " + ledger_detail::KindName(kind) + ", " +
             std::to_string(header.inUse[kind]) + " are written in use, of a capacity of " +
             std::to_string(m_capacities[kind]));
    }
  }
}

template <typename Seam>
void BasicMachineLedger<Seam>::Validate() {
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

template <typename Seam>
std::uint32_t BasicMachineLedger<Seam>::SlotsUsed() const {
  return ledger_detail::kSpeedDevices ? std::min(Header().slotsUsed, m_slots) : m_slots;
}

template <typename Seam>
void BasicMachineLedger<Seam>::CountWaiting() {
  unsigned int kinds = 0;
  const std::uint32_t used = SlotsUsed();
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    const LedgerSlot& record = Slot(slot);
    for (std::size_t kind = 0; record.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      kinds |= record.tickets[kind] != 0 ? 1u << kind : 0;
    }
  }
  Header().waitingKinds.store(kinds, std::memory_order_relaxed);
}

template <typename Seam>
void BasicMachineLedger<Seam>::WakeSlot(std::uint32_t slot, unsigned int kinds) {
  Slot(slot).wakes.fetch_add(1, std::memory_order_relaxed);
  m_wakes[slot] |= kinds;
  m_wakeEnd = std::max(m_wakeEnd, slot + 1);
}

template <typename Seam>
void BasicMachineLedger<Seam>::WakeFirst(unsigned int kinds, bool everyone) {
  kinds &= Header().waitingKinds.load(std::memory_order_relaxed);
  if (kinds == 0) {
    return;
  }
  std::array<std::uint32_t, kLedgerKinds> first{};
  std::array<std::uint64_t, kLedgerKinds> lowest{};
  const std::uint32_t used = SlotsUsed();
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    const LedgerSlot& record = Slot(slot);
    unsigned int woken = 0;
    for (std::size_t kind = 0; record.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      const std::uint64_t ticket = record.tickets[kind];
      if (((kinds >> kind) & 1u) != 0 && ticket != 0) {
        if (everyone) {
          woken |= 1u << kind;
        } else if (lowest[kind] == 0 || ticket < lowest[kind]) {
          lowest[kind] = ticket;
          first[kind] = slot;
        }
      }
    }
    if (woken != 0) {
      WakeSlot(slot, woken);
    }
  }
  for (std::size_t kind = 0; !everyone && kind < kLedgerKinds; ++kind) {
    if (lowest[kind] != 0) {
      WakeSlot(first[kind], 1u << kind);
    }
  }
}

template <typename Seam>
unsigned int BasicMachineLedger<Seam>::KindsAhead(std::uint64_t ticket) const {
  if (ticket == kNoTicket || Header().waitingKinds.load(std::memory_order_relaxed) == 0) {
    return 0;
  }
  unsigned int heldBack = 0;
  const std::uint32_t used = SlotsUsed();
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    const LedgerSlot& record = Slot(slot);
    for (std::size_t kind = 0; record.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      const std::uint64_t first = record.tickets[kind];
      heldBack |= first != 0 && first < ticket ? 1u << kind : 0;
    }
  }
  return heldBack;
}

// The state is written before anything else, so other processes refuse from then on too. Marking
// the error as logged keeps RefusePoisoned, which does the throwing, from logging it twice.
template <typename Seam>
void BasicMachineLedger<Seam>::Poison(const std::string& reason) {
  Header().state = kLedgerPoisoned;
  LOG(ERROR) << "The ledger " << Path() << " is corrupt (" << reason
             << "): every grant is refused. To recover, stop every process that uses it; the next one to open it "
                "rebuilds it (or delete "
             << Path() << ")";
  m_poisonLogged = true;
  RefusePoisoned();
}

// Logs once per ledger object but throws on each call, so a host that keeps trying does not flood
// its log.
template <typename Seam>
void BasicMachineLedger<Seam>::RefusePoisoned() {
  if (!m_poisonLogged) {
    m_poisonLogged = true;
    LOG(ERROR) << "The ledger " << Path()
               << " is corrupt: every grant is refused. To recover, stop every process that uses it; the next one "
                  "to open it rebuilds it (or delete "
               << Path() << ")";
  }
  ledger_detail::Unavailable("The ledger " + Path() +
                             " is corrupt; stop every process that uses it to have it rebuilt");
}

template <typename Seam>
bool BasicMachineLedger<Seam>::Grant(const Request* requests, std::size_t count, std::uint64_t ticket,
                                     std::vector<Request>& records, LedgerShortfall& shortfall, unsigned int kinds,
                                     std::size_t alternatives, Queueing* queueing) {
  if (m_file->Inherited()) m_file->RefuseInherited();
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
      const std::size_t kind = ledger_detail::KindOf(request.type);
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
    CheckCounts(ledger_detail::kSpeedDevices ? touched : kLedgerAllKinds);
    if (granted) {
      for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
        if (drawn[kind] != 0) {
          mine.held[kind] += drawn[kind];
          m_held[kind] += drawn[kind];
          ++header.counters.grants[kind];
          Seam::Reached(LedgerPoint::kBetweenKinds);
          header.inUse[kind] += drawn[kind];
        }
      }
      ++header.changes;
      if (queueing != nullptr && queueing->leave && ticket != kNoTicket && ticket != kBehindAll) {
        LeaveQueue(ticket, queueing->kinds, queueing->next);
        queueing->left = true;
      }
      Seam::Reached(LedgerPoint::kBeforeUnlock);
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

template <typename Seam>
void BasicMachineLedger<Seam>::Return(const std::vector<Request>& records) noexcept {
  if (m_file->Inherited()) return;  // the parent still holds them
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

template <typename Seam>
void BasicMachineLedger<Seam>::SetCapacities(const Capacities& capacities, unsigned int kinds) {
  if (m_file->Inherited()) m_file->RefuseInherited();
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

template <typename Seam>
void BasicMachineLedger<Seam>::Record(LedgerOutcome outcome, unsigned int kinds) noexcept {
  if (m_file->Inherited()) return;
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

template <typename Seam>
void BasicMachineLedger<Seam>::RecordWait(std::chrono::nanoseconds waited) noexcept {
  if (m_file->Inherited()) return;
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

template <typename Seam>
bool BasicMachineLedger<Seam>::Refresh() {
  if (m_file->Inherited() || Header().capacityChanges.load(std::memory_order_relaxed) == m_capacityChanges) {
    return false;
  }
  Locked locked(*this);
  CheckCounts(kLedgerAllKinds);
  return true;
}

template <typename Seam>
std::uint64_t BasicMachineLedger<Seam>::Enqueue(unsigned int kinds) {
  if (m_file->Inherited()) return kBehindAll;  // its Grant refuses
  Locked locked(*this);
  if (Header().state != kLedgerReady) {
    RefusePoisoned();
  }
  return JoinQueue(kinds);
}

template <typename Seam>
std::uint64_t BasicMachineLedger<Seam>::JoinQueue(unsigned int kinds) {
  LedgerHeader& header = Header();
  LedgerSlot& mine = Slot(m_slot);
  const std::uint64_t ticket = header.nextTicket++;
  ++mine.waiting;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    if (((kinds >> kind) & 1u) != 0) {
      ++mine.waitingFor[kind];
      // Behind this process's earlier waiters of the kind, if any.
      if (mine.tickets[kind] == 0) {
        mine.tickets[kind] = ticket;
      }
    }
  }
  // Written under the lock alone: no read-modify-write is needed.
  header.waitingKinds.store(header.waitingKinds.load(std::memory_order_relaxed) | (kinds & kLedgerAllKinds),
                            std::memory_order_relaxed);
  return ticket;
}

template <typename Seam>
void BasicMachineLedger<Seam>::Leave(std::uint64_t ticket, unsigned int kinds, const FirstTickets& next) noexcept {
  if (m_file->Inherited()) return;
  if (ticket == kNoTicket || ticket == kBehindAll) {
    return;
  }
  try {
    Locked locked(*this);
    LeaveQueue(ticket, kinds, next);
  } catch (...) {
    LOG(ERROR) << "Leaving the queue of the ledger " << Path()
               << " failed; its place is freed when this process leaves the ledger";
  }
}

template <typename Seam>
void BasicMachineLedger<Seam>::LeaveQueue(std::uint64_t ticket, unsigned int kinds, const FirstTickets& next) {
  LedgerSlot& mine = Slot(m_slot);
  mine.waiting -= std::min(mine.waiting, 1u);
  // The kinds for which it was this process's first waiter: the only ones
  // for which it may have held anyone back.
  unsigned int wasFirst = 0;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    if (((kinds >> kind) & 1u) != 0) {
      mine.waitingFor[kind] -= std::min(mine.waitingFor[kind], 1u);
      if (mine.tickets[kind] == ticket) {
        mine.tickets[kind] = next[kind];
        wasFirst |= 1u << kind;
      }
    }
  }
  BumpReturns();
  CountWaiting();
  WakeFirst(wasFirst);
}

template <typename Seam>
void BasicMachineLedger<Seam>::BumpReturns() {
  // Written under the lock alone, read by anyone: a store, no locked
  // read-modify-write.
  std::atomic<std::uint32_t>& returns = Header().returns;
  if (ledger_detail::kSpeedDevices) {
    returns.store(returns.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  } else {
    returns.fetch_add(1);
  }
}

// Takes no lock. A caller that reads 7, is refused, and then sleeps on 7 does not miss a return in
// between, because the counter has moved to 8.
template <typename Seam>
std::uint32_t BasicMachineLedger<Seam>::ReturnCount() const {
  return Header().returns.load(std::memory_order_acquire);
}

template <typename Seam>
std::uint32_t BasicMachineLedger<Seam>::WakeCount() const {
  return Slot(m_slot).wakes.load(std::memory_order_acquire);
}

template <typename Seam>
void BasicMachineLedger<Seam>::SleepForReturn(std::uint32_t seen, unsigned int kinds,
                                              std::chrono::nanoseconds timeout) const {
  LedgerSlot& mine = Slot(m_slot);
  const unsigned int bits = kinds != 0 ? kinds : kLedgerAllKinds;
  mine.sleepingFor.fetch_or(bits);
  if (!LedgerFile::WaitForBits(mine.wakes, seen, bits,
                               std::min<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds(kWaitSlice)))) {
    mine.sleepsTimedOut.fetch_add(1, std::memory_order_relaxed);
  }
}

template <typename Seam>
MachineUsage BasicMachineLedger<Seam>::Usage(bool sweep) {
  if (m_file->Inherited()) m_file->RefuseInherited();
  MachineUsage usage;
  usage.kinds.resize(kLedgerKinds);
  std::vector<LedgerSlot> slots(m_slots);
  LedgerCounters counters{};
  {
    Locked locked(*this);
    if (Header().state != kLedgerReady) {
      RefusePoisoned();
    }
    FollowCapacities();
    if (sweep) {
      Sweep(true);
    }
    for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
      usage.kinds[kind] = ResourceUsage{ledger_detail::KindName(kind), m_capacities[kind], Header().inUse[kind], 0};
    }
    counters = Header().counters;
    for (std::uint32_t slot = 0; slot < m_slots; ++slot) {
      const LedgerSlot& record = Slot(slot);
      slots[slot].state = record.state;
      slots[slot].pid = record.pid;
      slots[slot].waiting = record.waiting;
      std::copy(std::begin(record.held), std::end(record.held), std::begin(slots[slot].held));
      std::copy(std::begin(record.waitingFor), std::end(record.waitingFor), std::begin(slots[slot].waitingFor));
      std::copy(std::begin(record.tickets), std::end(record.tickets), std::begin(slots[slot].tickets));
    }
  }
  for (const LedgerSlot& slot : slots) {
    for (std::size_t kind = 0; slot.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      usage.kinds[kind].waiting += slot.waitingFor[kind];
    }
    if (slot.state == kSlotLive) {
      usage.processes.push_back(MachineProcessUsage{
          slot.pid, std::vector<unsigned int>(std::begin(slot.held), std::end(slot.held)), slot.waiting,
          std::vector<unsigned int>(std::begin(slot.waitingFor), std::end(slot.waitingFor)),
          std::vector<std::uint64_t>(std::begin(slot.tickets), std::end(slot.tickets))});
    }
  }
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    usage.counters.push_back(MachineKindCounters{ledger_detail::KindName(kind), counters.grants[kind],
                                                 counters.refusals[kind], counters.deadlines[kind],
                                                 counters.cancellations[kind], counters.reclaimed[kind]});
  }
  for (std::size_t bucket = 0; bucket < kLedgerWaitBuckets; ++bucket) {
    usage.waits.counts.push_back(counters.waitBuckets[bucket]);
    if (bucket < kLedgerWaitBounds.size()) {
      usage.waits.bounds.push_back(static_cast<double>(kLedgerWaitBounds[bucket]) / 1e6);
    }
  }
  usage.waits.sumSeconds = static_cast<double>(counters.waitMicroseconds) / 1e6;
  return usage;
}

template <typename Seam>
std::vector<typename BasicMachineLedger<Seam>::Process> BasicMachineLedger<Seam>::OtherProcesses() {
  std::vector<Process> processes;
  processes.reserve(m_slots);
  Locked locked(*this);
  if (Header().state != kLedgerReady) {
    RefusePoisoned();
  }
  for (std::uint32_t slot = 0; slot < m_slots; ++slot) {
    const LedgerSlot& record = Slot(slot);
    if (slot != m_slot && record.state == kSlotLive) {
      processes.push_back(Process{slot, record.generation, record.pid});
    }
  }
  return processes;
}

template <typename Seam>
void BasicMachineLedger<Seam>::SweepDead() {
  Locked locked(*this);
  if (Header().state != kLedgerReady) {
    RefusePoisoned();
  }
  Sweep(true);
}

template <typename Seam>
bool BasicMachineLedger<Seam>::Lives(const Process& process) {
  if (process.slot >= m_slots) {
    return false;
  }
  Locked locked(*this);
  const LedgerSlot& record = Slot(process.slot);
  return record.state == kSlotLive && record.generation == process.generation;
}

template <typename Seam>
void BasicMachineLedger<Seam>::WakeWatcher() const {
  // Bumped too, for a watcher between its look and its sleep.
  Slot(m_slot).wakes.fetch_add(1);
  LedgerFile::WakeBits(Slot(m_slot).wakes, kWatcherBit);
}

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGERIMPL_H
