/*
 * Builds the whole exposition in one string stream, family by family, and returns it as text.
 * MetricsText writes the gauges first, with machine and farm samples under one heading, then the
 * farm's own series, the machine's counters and histogram, and the build line. A null machine or
 * farm drops its samples, while the headings of the shared gauges stay. Label values go through
 * LabelValue, and the ledger's label pair is built once and handed down ready to paste.
 */
#include "MetricsText.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>

#include "Core/Version.h"

#if defined(QUENDIX_WITH_FARM)
#include "FarmReport.h"
#endif

namespace Quendix {
namespace Tool {

namespace {

// A number as Prometheus reads it back exactly.
std::string Number(double value) {
  char text[32];
  // 17 significant digits are enough for a double to survive the trip through text: 0.5 stays 0.5,
  // and 0.1 becomes 0.10000000000000001. The longest result, 24 characters with sign and exponent,
  // fits the buffer.
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

// The format wants one HELP and one TYPE line per name, with its samples together below them, so
// call this once per family, before its samples. The help text goes out unescaped and must hold no
// line break or backslash.
void Family(std::ostringstream& out, const std::string& name, const char* type, const char* help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

// The machine's own series beside the gauges: processes, the counters kept
// in the ledger and the waits' histogram.
void MachineFigures(std::ostringstream& out, const std::string& ledgerLabel, const Core::MachineUsage& usage) {
  // Writes one family with a sample per kind; `value` gets the index into usage.kinds.
  const auto perKind = [&](const std::string& name, const char* type, const char* help,
                           const std::function<std::uint64_t(std::size_t)>& value) {
    Family(out, name, type, help);
    for (std::size_t kind = 0; kind < usage.kinds.size(); ++kind) {
      out << name << "{" << ledgerLabel << ",kind=\"" << LabelValue(usage.kinds[kind].type) << "\"} " << value(kind)
          << "\n";
    }
  };
  Family(out, "quendix_processes", "gauge", "Live processes of the ledger.");
  out << "quendix_processes{" << ledgerLabel << "} " << usage.processes.size() << "\n";
  // Counters are matched to kinds by index, so lists of unequal length are left out whole rather
  // than paired wrongly.
  if (usage.counters.size() == usage.kinds.size()) {
    const auto counter = [&](const char* name, const char* help, std::uint64_t Core::MachineKindCounters::*field) {
      perKind(name, "counter", help, [&](std::size_t kind) { return usage.counters[kind].*field; });
    };
    counter("quendix_grants_total", "Grants that drew units of the kind.", &Core::MachineKindCounters::grants);
    counter("quendix_refusals_total", "Calls for the kind refused without waiting.",
            &Core::MachineKindCounters::refusals);
    counter("quendix_deadlines_total", "Waits for the kind that ended at their deadline.",
            &Core::MachineKindCounters::deadlines);
    counter("quendix_cancellations_total", "Waits for the kind that were cancelled.",
            &Core::MachineKindCounters::cancellations);
    counter("quendix_reclaimed_units_total", "Units of the kind given back for dead processes.",
            &Core::MachineKindCounters::reclaimed);
  }
  const Core::MachineWaitHistogram& waits = usage.waits;
  // There is one count more than there are bounds: the last bucket takes the waits above the
  // highest bound.
  if (!waits.counts.empty() && waits.counts.size() == waits.bounds.size() + 1) {
    Family(out, "quendix_wait_seconds", "histogram", "How long the waits granted after waiting waited.");
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < waits.counts.size(); ++bucket) {
      // Prometheus buckets are cumulative, the ledger's are not. Bounds 0.5 and 1 with counts 2,
      // 3, 1 give le="0.5" 2, le="1" 5 and le="+Inf" 6.
      cumulative += waits.counts[bucket];
      out << "quendix_wait_seconds_bucket{" << ledgerLabel << ",le=\""
          << (bucket < waits.bounds.size() ? Number(waits.bounds[bucket]) : "+Inf") << "\"} " << cumulative << "\n";
    }
    out << "quendix_wait_seconds_sum{" << ledgerLabel << "} " << Number(waits.sumSeconds) << "\n";
    // The format requires the count to equal the +Inf bucket, which the running total now is.
    out << "quendix_wait_seconds_count{" << ledgerLabel << "} " << cumulative << "\n";
  }
}

}  // namespace

std::string LabelValue(const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
    escaped += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
  }
  return escaped;
}

std::string MetricsText(const std::string& ledger, const Core::MachineUsage* machine, const FarmReport* farm) {
  std::ostringstream out;
  const std::string ledgerLabel = "ledger=\"" + LabelValue(ledger) + "\"";
  // The gauges of both tiers: the machine's kinds, then the farm's.
  enum class Figure { kCapacity, kInUse, kWaiting };
  // Both tiers are written inside one call because a second heading for the same name would break
  // the format.
  const auto gauge = [&](const std::string& name, const char* help, Figure figure) {
    Family(out, name, "gauge", help);
    if (machine != nullptr) {
      for (const Core::ResourceUsage& kind : machine->kinds) {
        out << name << "{" << ledgerLabel << ",tier=\"machine\",kind=\"" << LabelValue(kind.type) << "\"} "
            << (figure == Figure::kCapacity ? kind.capacity
                : figure == Figure::kInUse  ? kind.inUse
                                            : kind.waiting)
            << "\n";
      }
    }
#if defined(QUENDIX_WITH_FARM)
    // Farm samples carry the farm's label instead of the ledger's, and their figure in use is
    // `held`.
    if (farm != nullptr) {
      const std::string farmLabel = "farm=\"" + LabelValue(farm->Usage().farmNamespace) + "\"";
      for (const Core::FarmUsage::Kind& kind : farm->Usage().kinds) {
        out << name << "{" << farmLabel << ",tier=\"farm\",kind=\"" << LabelValue(kind.kind) << "\"} "
            << (figure == Figure::kCapacity ? kind.capacity
                : figure == Figure::kInUse  ? kind.held
                                            : kind.waiting)
            << "\n";
      }
    }
#endif
  };
  gauge("quendix_capacity_units", "Units of the kind granted at most (tier machine: by the ledger; farm: by the farm).",
        Figure::kCapacity);
  gauge("quendix_in_use_units", "Units of the kind held (tier machine: by the ledger's processes; farm: across it).",
        Figure::kInUse);
  gauge("quendix_waiting_calls", "Calls waiting for units of the kind.", Figure::kWaiting);
#if defined(QUENDIX_WITH_FARM)
  // An etcd that does not answer is reported as 0 rather than by a missing series, so an alert can
  // compare the value.
  if (farm != nullptr) {
    const std::string farmLabel = "farm=\"" + LabelValue(farm->Usage().farmNamespace) + "\"";
    Family(out, "quendix_farm_up", "gauge", "Whether the farm's etcd answered this read (1) or not (0).");
    out << "quendix_farm_up{" << farmLabel << "} " << (farm->Up() ? 1 : 0) << "\n";
    Family(out, "quendix_farm_processes", "gauge", "Processes of the farm that hold a lease, across its nodes.");
    out << "quendix_farm_processes{" << farmLabel << "} " << farm->Usage().processes.size() << "\n";
  }
#else
  // FarmReport is only declared in this build, so the pointer is not followed; the cast keeps the
  // compiler from warning of an unused parameter.
  static_cast<void>(farm);
#endif
  if (machine != nullptr) {
    MachineFigures(out, ledgerLabel, *machine);
  }
  Family(out, "quendix_build_info", "gauge", "The command's version; always 1.");
  // The value is constant and the version sits in the label, the usual way to expose text as a
  // metric.
  out << "quendix_build_info{version=\"" << QUENDIX_VERSION_STRING << "\"} 1\n";
  return out.str();
}

}  // namespace Tool
}  // namespace Quendix
