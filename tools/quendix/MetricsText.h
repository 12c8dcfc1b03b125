// MetricsText writes a ledger's snapshot in the Prometheus text exposition
// format (version 0.0.4): gauges of capacity, units in use, waits and
// processes per kind, counters of grants, refusals, deadlines,
// cancellations and reclaimed units (from the ledger's own counts), a
// histogram of the waits' times, and a build-info line. Names carry the
// prefix quendix_, base units and _total on counters; every series has the
// labels ledger and, per kind, kind. Holders' pids are left to `status`:
// they would make a label of unbounded cardinality.
//
// A plain function; thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_METRICSTEXT_H
#define QUENDIX_TOOLS_QUENDIX_METRICSTEXT_H

#include <string>

#include "Core/CapacityBroker/MachineUsage.h"

namespace Quendix {
namespace Tool {

// The exposition of `usage`, a snapshot of the ledger named `ledger`.
std::string MetricsText(const std::string& ledger, const Core::MachineUsage& usage);

// `value` escaped for a label value: backslash, double quote and newline.
std::string LabelValue(const std::string& value);

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_METRICSTEXT_H
