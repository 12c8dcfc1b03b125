// LedgerOptions names the machine-wide ledger that a broker joins, so that
// the brokers of several processes ration one budget: a broker built with
// them counts every grant and return in a table shared by every process that
// joined the same ledger. See the README's section on the machine-wide
// ledger for where the table lives and how dead processes' units come back.
//
// A plain value: copies are independent, and one object is as thread-safe
// as a std::string. Nothing is read, created or opened until a broker is
// built with it.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGEROPTIONS_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGEROPTIONS_H

#include <map>
#include <string>

#include "Core/CapacityBroker/CoreExport.h"

namespace Quendix {
namespace Core {

struct QUENDIX_CORE_EXPORT LedgerOptions {
  // No name yet. Defined out of line, so that the struct is no aggregate: a
  // list in braces, as CapacityBroker({{"NVENC", 1}}), never reads as ledger
  // options where a broker's capacities are meant.
  LedgerOptions();

  // The ledger's name: 1 to 64 of the characters A-Z a-z 0-9 . _ -, not
  // starting with a dot. Processes that give the same name (and folder)
  // share one budget; a farm launcher passes the allocation's id.
  std::string name;
  // The folder of the ledger file. Empty: $XDG_RUNTIME_DIR when it is set,
  // else a folder of this user's own in the temporary directory, made 0700
  // and checked. Ignored on Windows, where the ledger is a set of named
  // objects of the session.
  std::string folder;
  // The capacities by kind name, as CapacityBroker's constructor takes them;
  // used only by the process that creates the table. A process that joins
  // an existing table adopts its capacities.
  std::map<std::string, unsigned int> capacities;
  // Whether processes of other users of this process's group may join: the
  // file is created 0660 in place of 0600, and a file of another owner is
  // accepted when its group is one of this process's groups.
  bool shareWithGroup = false;
  // How many processes the table can hold at once, 1 to 255; used only by
  // the process that creates the table.
  unsigned int maxProcesses = 64;
  // Whether joining reclaims the slots of dead processes, as every other
  // call that may grant does. A monitor that only reads the ledger
  // (PeekMachineUsage) sets it false: it then joins into a slot that no
  // process left behind when there is one, and reclaims nothing, so that
  // watching the ledger does not change what it shows.
  bool reclaimAtJoin = true;

  // Fills `options` from the environment when QUENDIX_LEDGER names a ledger
  // (and QUENDIX_LEDGER_FOLDER, if set, its folder) and returns true; returns
  // false and leaves `options` untouched when QUENDIX_LEDGER is unset or
  // empty. Read only when a host calls it. Throws std::bad_alloc.
  static bool FromEnvironment(LedgerOptions& options);
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGEROPTIONS_H
