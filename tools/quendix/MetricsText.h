// MetricsText writes a ledger's snapshot in the Prometheus text exposition
// format (version 0.0.4): gauges of capacity, units in use, waits and
// processes per kind, counters of grants, refusals, deadlines,
// cancellations and reclaimed units (from the ledger's own counts), a
// histogram of the waits' times, and a build-info line. Names carry the
// prefix quendix_, base units and _total on counters; every series of the
// machine has the label ledger and, per kind, kind. Given a farm's report,
// the per-kind gauges have the farm's kinds too, labelled farm in place of
// ledger; the gauges' label tier ("machine" or "farm") tells the two apart,
// and quendix_farm_up and quendix_farm_processes say whether etcd answered
// and how many processes the farm has. Holders' pids are left to `status`:
// they would make a label of unbounded cardinality.
//
// A plain function; thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_METRICSTEXT_H
#define QUENDIX_TOOLS_QUENDIX_METRICSTEXT_H

#include <string>

#include "Core/CapacityBroker/MachineUsage.h"

namespace Quendix {
namespace Tool {

class FarmReport;

// The exposition of `usage`, a snapshot of the ledger named `ledger` (null:
// no ledger on this machine yet), and of `farm` when one is given (only in
// builds with the farm tier).
std::string MetricsText(const std::string& ledger, const Core::MachineUsage* usage, const FarmReport* farm = nullptr);

// `value` escaped for a label value: backslash, double quote and newline.
std::string LabelValue(const std::string& value);

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_METRICSTEXT_H
