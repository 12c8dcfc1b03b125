// Internal to the library: not for hosts; may change at any time.
//
// LedgerTable is the machine-wide ledger's table as a file: opened safely
// (LedgerFile), checked, built when no process uses it, mapped, and a slot
// of it claimed for this process. What the table's counts mean, and every
// change to them, is MachineLedger's.
//
// Opening, with the file's join byte locked (Joining), goes:
//  - the header is read first, and the file found foreign when it is no
//    ledger of this library, of another layout version, not whole (a
//    builder died, a truncated file), of an unknown state or corrupt (its
//    slots used, or the capacities' check word, disagree);
//  - a foreign or poisoned table that another process has open is refused
//    (LedgerUnavailable, saying how to recover); one that none has open is
//    rebuilt, as a missing one is built;
//  - a table whose file was removed or replaced while processes still use
//    it is told by their slot names (LedgerFile::ClaimSlotName), which no
//    change to the folder takes away: a joiner never builds or joins a
//    second table for a path whose first one lives;
//  - a slot is claimed by its kernel-released byte lock and its name; a
//    reader first tries the slots that no dead process left units in.
// A table is built with its state written last, so a builder that dies
// leaves a table that the next joiner finds not whole and builds again.
//
// Lifetime: the ledger's; the mapping is valid while it lives. Thread
// safety: none; the ledger serialises every call.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERTABLE_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERTABLE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Core/CapacityBroker/LedgerFile.h"
#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerOptions.h"

namespace Quendix {
namespace Core {

class LedgerTable {
 public:
  using Capacities = std::array<unsigned int, kLedgerKinds>;

  // Opens the file that `options` name, once they are known to be sound: a
  // refused join leaves no file behind. Throws LedgerUnavailable.
  explicit LedgerTable(const LedgerOptions& options);
  LedgerTable(const LedgerTable&) = delete;
  LedgerTable& operator=(const LedgerTable&) = delete;

  // Holds the file's join byte for a scope: nobody else opens, builds or
  // claims a slot meanwhile.
  class Joining {
   public:
    explicit Joining(LedgerTable& table) : m_file(*table.m_file) { m_file.LockJoin(); }
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;
    ~Joining() { m_file.UnlockJoin(); }

   private:
    LedgerFile& m_file;
  };

  // With Joining held: opens the table, or builds it with `wanted` as its
  // capacities (of `options.maxProcesses` slots), marks this open present,
  // and claims a slot, which it returns. Says the table's capacities, and
  // its count of capacity changes, in `capacities` and `changes` (a WARNING
  // line when they differ from `wanted`). Throws LedgerUnavailable (another
  // layout in use, a corrupt table in use, a table whose file was removed or
  // replaced while in use, a full table or file system) and std::bad_alloc.
  std::uint32_t Open(const LedgerOptions& options, const Capacities& wanted, Capacities& capacities,
                     std::uint32_t& changes);

  LedgerFile& File() const { return *m_file; }
  const std::string& Path() const { return m_file->Path(); }
  std::uint32_t Slots() const { return m_slots; }
  LedgerHeader& Header() const { return *static_cast<LedgerHeader*>(m_mapping); }
  LedgerSlot& Slot(std::uint32_t slot) const {
    return reinterpret_cast<LedgerSlot*>(static_cast<char*>(m_mapping) + kLedgerHeaderBytes)[slot];
  }

 private:
  // Why the file of `size` bytes, mapped for its header, cannot be trusted
  // as a table; empty when it can.
  std::string Foreign(std::size_t size) const;
  // Refuses the join while a process that is not in this file's table holds
  // a slot name of its path: it uses a table whose file is gone.
  void RefuseAnotherTable();
  std::string AnotherTableInUse(std::uint32_t slot) const;
  void Build(std::uint32_t slots, const Capacities& wanted);

  std::unique_ptr<LedgerFile> m_file;
  void* m_mapping = nullptr;
  std::uint32_t m_slots = 0;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERTABLE_H
