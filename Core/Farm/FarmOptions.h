// FarmOptions names the farm budget that a process joins: the etcd cluster
// that keeps it, the namespace of its keys in that cluster, and how long a
// process that stops answering keeps its farm units.
//
// A plain value: copies are independent, and one object is as thread-safe
// as a std::string. Nothing is opened until a FarmBudget is built with it.
#ifndef QUENDIX_CORE_FARM_FARMOPTIONS_H
#define QUENDIX_CORE_FARM_FARMOPTIONS_H

#include <chrono>
#include <string>
#include <vector>

#include "Core/Farm/FarmExport.h"

namespace Quendix {
namespace Core {

struct QUENDIX_FARM_EXPORT FarmOptions {
  // No endpoints yet. Defined out of line, so that the struct is no
  // aggregate, as LedgerOptions.
  FarmOptions();

  // The etcd members' client URLs, as "http://10.0.0.5:2379"; a request that
  // one cannot answer goes to the next.
  std::vector<std::string> endpoints;
  // The namespace of the farm's keys: 1 to 64 of A-Z a-z 0-9 . _ -. Every
  // process that gives the same endpoints and namespace shares one budget.
  std::string farmNamespace;
  // The lease's time to live, whole seconds: a process that dies, or loses
  // etcd for longer, has its farm units returned by etcd when it runs out.
  // etcd raises it to its own minimum, 1.5 election timeouts rounded up.
  std::chrono::seconds leaseTime{10};
  // How long one request to etcd may take before the next endpoint is tried
  // and, when none answers, the farm is found unavailable.
  std::chrono::milliseconds requestTimeout{2000};
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMOPTIONS_H
