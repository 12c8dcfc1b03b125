// FarmReport is what `quendix status` and `quendix metrics` show of a farm
// beside the machine's ledger: one FarmUsage read from etcd (per kind its
// capacity, units held, free and waiting; per process of the farm its node,
// pid, lease and units; the queue in the farm's order with what holds each
// waiter back), or, when etcd could not be read, why. Text() is for people,
// Json() for scripts (the "farm" member of `status --json`: see the README).
//
// Only in builds with the farm tier (QUENDIX_WITH_FARM). A plain value made
// from one read; as thread-safe as a std::string.
#ifndef QUENDIX_TOOLS_QUENDIX_FARMREPORT_H
#define QUENDIX_TOOLS_QUENDIX_FARMREPORT_H

#include <string>

#include "Core/Farm/FarmOptions.h"
#include "Core/Farm/FarmUsage.h"

namespace Quendix {
namespace Tool {

class FarmReport {
 public:
  // Reads the farm of `options` now: one request to etcd, no lease.
  static FarmReport Read(const Core::FarmOptions& options);

  // Whether etcd answered; else Error() says why and the usage is empty.
  bool Up() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  const Core::FarmUsage& Usage() const { return m_usage; }

  std::string Text() const;
  std::string Json() const;

 private:
  Core::FarmUsage m_usage;
  std::string m_error;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_FARMREPORT_H
