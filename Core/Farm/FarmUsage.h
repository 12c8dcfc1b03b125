// FarmUsage is what a farm's keys in etcd say at one revision, for a
// monitor (`quendix status` and `quendix metrics`): per kind its capacity,
// the units held and the waiters that ask for it; per holding process its
// lease, node (host name and pid, as its process wrote them) and units; and
// the queue of waiters in the farm's order. Read() reads it all in one
// request and takes no lease: a reader writes nothing, so reading does not
// change what it reports, and it shows up nowhere in the farm.
//
// A plain value made from one read; as thread-safe as a std::string.
#ifndef QUENDIX_CORE_FARM_FARMUSAGE_H
#define QUENDIX_CORE_FARM_FARMUSAGE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/Farm/FarmExport.h"
#include "Core/Farm/FarmOptions.h"

namespace Quendix {
namespace Core {

struct QUENDIX_FARM_EXPORT FarmUsage {
  struct Kind {
    std::string kind;
    // The operator's capacity; 0 and capacitySet false when none is set
    // (nothing of the kind is granted then).
    std::uint64_t capacity = 0;
    bool capacitySet = false;
    std::uint64_t held = 0;
    unsigned int waiting = 0;  // waiters that ask for the kind
  };
  // A process of the farm, known by its lease. Its host and pid are those
  // its node key gives: "" and 0 when it has none (a lease of no process
  // of this library, or one whose process is going).
  struct Process {
    std::string lease;  // 16 hex digits, as in the keys
    std::string host;
    unsigned long pid = 0;
    std::map<std::string, std::uint64_t> held;  // kind -> units
    unsigned int waits = 0;
  };
  // One waiter, in the farm's order: its key's create revision is its turn.
  struct Waiter {
    std::int64_t turn = 0;
    std::string lease;
    std::string host;
    unsigned long pid = 0;
    std::vector<std::string> kinds;
    // What holds it back: the earliest waiter before it that asks for one of
    // its kinds (its place in `queue` and that kind), else the first of its
    // kinds with no unit free; both empty when neither (its units free now,
    // it is about to be served).
    std::size_t behind = 0;  // 1-based place; 0 when none
    std::string behindKind;
    std::string shortKind;
  };

  std::string farmNamespace;
  std::int64_t revision = 0;       // etcd's revision of the read
  std::vector<Kind> kinds;         // by name
  std::vector<Process> processes;  // by lease: those with a node key, a hold or a wait
  std::vector<Waiter> queue;       // in turn order

  // Reads the farm named by `options` (endpoints, namespace and request
  // timeout; the lease time is not used). Throws FarmUnavailable when no
  // endpoint answers, and std::invalid_argument for options that name no
  // farm.
  static FarmUsage Read(const FarmOptions& options);
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMUSAGE_H
