// The ledger's table as a file: opened, checked, built, and a slot claimed;
// see LedgerTable.h for the design.
#include "Core/CapacityBroker/LedgerTable.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <glog/logging.h>

#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"

namespace Quendix {
namespace Core {

namespace {

[[noreturn]] void Unavailable(const std::string& what) {
  BOOST_THROW_EXCEPTION(LedgerUnavailable() << TagDescription(what));
}

// The slot count is checked before the file object is made, so a value outside 1 to 255 throws
// first, even when the table already exists and its own count would apply.
LedgerFile* OpenFile(const LedgerOptions& options) {
  if (options.maxProcesses < 1 || options.maxProcesses > kLedgerMaxSlots) {
    Unavailable("A ledger holds 1 to " + std::to_string(kLedgerMaxSlots) + " processes, not " +
                std::to_string(options.maxProcesses));
  }
  return new LedgerFile(options.folder, options.name, options.shareWithGroup);
}

std::string CapacitiesText(const LedgerTable::Capacities& capacities) {
  std::ostringstream out;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    out << (kind == 0 ? "" : ", ") << KindName(kind) << " " << capacities[kind];
  }
  return out.str();
}

}  // namespace

LedgerTable::LedgerTable(const LedgerOptions& options) : m_file(OpenFile(options)) {}

// Returns why the file can't be used as it is, as a phrase that Open puts after the path, or an
// empty string for a usable table and for an empty file. Magic and version come first, since the
// other fields mean something only in this layout. A poisoned table passes here; Open tests for
// that itself.
std::string LedgerTable::Foreign(std::size_t size) const {
  if (size < kLedgerHeaderBytes) {
    return size != 0 ? "is not whole" : "";
  }
  const LedgerHeader& header = Header();
  if (header.magic != kLedgerMagic) {
    return "is no ledger of this library";
  }
  if (header.layoutVersion != kLedgerLayoutVersion) {
    return "has layout version " + std::to_string(header.layoutVersion) + " (this library's is " +
           std::to_string(kLedgerLayoutVersion) + ")";
  }
  // The size must agree with both the stored total and the slot count: 64 slots need 4096 + 64 *
  // 128 = 12288 bytes.
  if (header.state == kLedgerBuilding || header.slotCount < 1 || header.slotCount > kLedgerMaxSlots ||
      header.totalBytes != size || LedgerBytes(header.slotCount) != size) {
    return "is not whole";
  }
  if (header.state != kLedgerReady && header.state != kLedgerPoisoned) {
    return "has an unknown state";
  }
  if (header.slotsUsed > header.slotCount || header.capacityCheck != LedgerCapacityCheck(header.capacity)) {
    return "is corrupt";
  }
  return "";
}

// Returns the slot this process now holds. `capacities` and `changes` come from the table when one
// is adopted, or are `wanted` and 0 after a build.
std::uint32_t LedgerTable::Open(const LedgerOptions& options, const Capacities& wanted, Capacities& capacities,
                                std::uint32_t& changes) {
  const std::size_t size = m_file->Size();
  // Only the header is mapped at first, because the slot count that gives the full size has yet to
  // be checked.
  if (size >= kLedgerHeaderBytes) {
    m_mapping = m_file->Map(kLedgerHeaderBytes);
  }
  const std::string foreign = Foreign(size);
  // An empty file also yields no reason, but has no header mapped to read, hence the size test.
  const bool poisoned = foreign.empty() && size != 0 && Header().state == kLedgerPoisoned;
  const bool othersPresent = m_file->OthersPresent();
  // A rebuild cuts the file to nothing, so it must not happen while another process has it in use.
  if ((!foreign.empty() || poisoned) && othersPresent) {
    Unavailable("The ledger file " + Path() + " " + (poisoned ? std::string("is corrupt") : foreign) +
                " and another process uses it; stop the processes that use it to have it rebuilt");
  }
  if (size == 0 || !foreign.empty() || poisoned) {
    RefuseAnotherTable();
    if (size != 0) {
      LOG(INFO) << "Rebuilding the ledger file " << Path() << ", which "
                << (poisoned ? std::string("was corrupt") : foreign) << " and which no process uses";
    }
    Build(options.maxProcesses, wanted);
    capacities = wanted;
    changes = 0;
  } else {
    // Set before RefuseAnotherTable, which takes a slot name as this table's own only below
    // m_slots.
    m_slots = Header().slotCount;
    m_mapping = m_file->Map(size);
    RefuseAnotherTable();
    changes = Header().capacityChanges.load(std::memory_order_relaxed);
    std::copy(std::begin(Header().capacity), std::end(Header().capacity), capacities.begin());
    if (capacities != wanted) {
      LOG(WARNING) << "Adopting the capacities of the ledger " << Path() << ": " << CapacitiesText(capacities)
                   << " (this process asked for " << CapacitiesText(wanted) << ")";
    }
  }
  m_file->MarkPresent();
  std::uint32_t slot = 0;
  // A reader first tries the slots that no dead process left units in.
  if (!options.reclaimAtJoin) {
    // The state is tested before the lock, so a slot still marked live is passed over without
    // being locked.
    while (slot < m_slots && (Slot(slot).state == kSlotLive || !m_file->TryLockSlot(slot))) {
      ++slot;
    }
  }
  // With no such slot left, a reader starts again at 0 and takes the first whose lock is free,
  // even one with a dead process's units.
  if (slot == m_slots || options.reclaimAtJoin) {
    slot = 0;
    while (slot < m_slots && !m_file->TryLockSlot(slot)) {
      ++slot;
    }
  }
  if (slot == m_slots) {
    Unavailable("The ledger " + Path() + " is full: all of its " + std::to_string(m_slots) +
                " process slots are taken by live processes");
  }
  if (!m_file->ClaimSlotName(slot)) {
    Unavailable(AnotherTableInUse(slot));
  }
  return slot;
}

std::string LedgerTable::AnotherTableInUse(std::uint32_t slot) const {
  return "The ledger file " + Path() +
         " was removed or replaced while processes still use the table that it held (a live process has its slot " +
         std::to_string(slot) +
         "): new processes can join once those have ended. Remove a ledger file only when "
         "no process uses it";
}

void LedgerTable::RefuseAnotherTable() {
  // A process that dies now frees its slot's lock and its name one after
  // the other, so a difference is looked at again before it counts.
  for (int look = 0;; ++look) {
    // Slots run from 0 to 254, so 255 stands for none found.
    std::uint32_t foreign = kLedgerMaxSlots;
    // Goes through every possible slot, not just this table's, since the other table may have
    // more.
    for (std::uint32_t slot = 0; slot < kLedgerMaxSlots && foreign == kLedgerMaxSlots; ++slot) {
      if (m_file->SlotNameTaken(slot) && !(slot < m_slots && m_file->SlotHeld(slot))) {
        foreign = slot;
      }
    }
    if (foreign == kLedgerMaxSlots) {
      return;
    }
    // The fourth look is final, after three sleeps of 2 ms.
    if (look == 3) {
      Unavailable(AnotherTableInUse(foreign));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void LedgerTable::Build(std::uint32_t slots, const Capacities& wanted) {
  const std::uint32_t bytes = LedgerBytes(slots);
  // Emptied first so that no old bytes survive: fields not set below, such as the lock word and
  // the slots, count on starting at zero, and a zero state reads as still building.
  m_file->Resize(0);
  m_file->Resize(bytes);
  m_mapping = m_file->Map(bytes);
  m_slots = slots;
  LedgerHeader& header = Header();
  header.magic = kLedgerMagic;
  header.layoutVersion = kLedgerLayoutVersion;
  header.totalBytes = bytes;
  header.slotCount = m_slots;
  // Tickets start at 1 because 0 in a slot means no waiter.
  header.nextTicket = 1;
  std::copy(wanted.begin(), wanted.end(), std::begin(header.capacity));
  std::copy(wanted.begin(), wanted.end(), std::begin(header.ceiling));
  header.capacityCheck = LedgerCapacityCheck(header.capacity);
  // Written last: a joiner killed before this leaves a table that the next
  // joiner builds again.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  header.state = kLedgerReady;
}

}  // namespace Core
}  // namespace Quendix
