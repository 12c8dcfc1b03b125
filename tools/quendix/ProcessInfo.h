// ProcessInfo reads what the system says of a process that a ledger row
// names, for `quendix status`: its command line and how long it has run
// (Linux: /proc; elsewhere nothing); and this process's own id. A ledger's pid is for diagnostics: it
// may be of another pid namespace, or already reused, so what is read here
// is a hint and never decides anything.
//
// Plain functions; thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_PROCESSINFO_H
#define QUENDIX_TOOLS_QUENDIX_PROCESSINFO_H

#include <string>

namespace Quendix {
namespace Tool {

struct ProcessInfo {
  std::string command;         // its program's name and arguments, by spaces; empty when unknown
  double runningSeconds = -1;  // since it started; negative when unknown
};

ProcessInfo ReadProcessInfo(unsigned long pid);

// This process's id, as a ledger row names it.
unsigned long ThisProcess();

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_PROCESSINFO_H
