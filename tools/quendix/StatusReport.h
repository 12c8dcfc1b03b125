// StatusReport is what `quendix status` shows of a ledger: per kind its
// capacity, units in use, free and waiting; per live process (the reader
// left out) its pid, command line, units held, waits and how long it has
// run; and the queued waits in the machine's order with what holds each
// back. Text() is for people, Json() for scripts (a stable schema: see the
// README).
//
// A plain value made from one snapshot; as thread-safe as a std::string.
#ifndef QUENDIX_TOOLS_QUENDIX_STATUSREPORT_H
#define QUENDIX_TOOLS_QUENDIX_STATUSREPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "Core/CapacityBroker/MachineUsage.h"
#include "ProcessInfo.h"

namespace Quendix {
namespace Tool {

class StatusReport {
 public:
  // The report of `usage`, a snapshot of ledger `ledger`, leaving out the
  // row of `reader` (the process that read it).
  StatusReport(std::string ledger, Core::MachineUsage usage, unsigned long reader);

  std::string Text() const;
  // One line of JSON; `farm`, when given, is the value of its "farm" member
  // (a FarmReport's Json()).
  std::string Json(const std::string& farm = "") const;

  // One place in the machine's queue: a process's earliest waiter for the
  // kinds it asks for (the same ticket under each), its calls behind it,
  // and what holds it back: short of units, or an earlier waiter.
  struct Queued {
    std::uint64_t ticket = 0;
    unsigned long pid = 0;
    std::vector<std::string> kinds;
    unsigned int calls = 0;       // this process's waits for those kinds
    unsigned long behindPid = 0;  // the earlier waiter's process, or 0
    std::string behindKind;       // the kind it is behind on
    std::string shortKind;        // else: the first kind with no free unit
  };
  const std::vector<Queued>& Queue() const { return m_queue; }

 private:
  std::string m_ledger;
  Core::MachineUsage m_usage;
  std::vector<ProcessInfo> m_info;  // per row of m_usage.processes
  std::vector<Queued> m_queue;      // in queue order
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_STATUSREPORT_H
