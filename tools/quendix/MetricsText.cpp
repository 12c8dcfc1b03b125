#include "MetricsText.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>

#include "Core/Version.h"

namespace Quendix {
namespace Tool {

namespace {

// A number as Prometheus reads it back exactly.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

void Family(std::ostringstream& out, const std::string& name, const char* type, const char* help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

}  // namespace

std::string LabelValue(const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    escaped += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
  }
  return escaped;
}

std::string MetricsText(const std::string& ledger, const Core::MachineUsage& usage) {
  std::ostringstream out;
  const std::string ledgerLabel = "ledger=\"" + LabelValue(ledger) + "\"";
  const auto perKind = [&](const std::string& name, const char* type, const char* help,
                           const std::function<std::uint64_t(std::size_t)>& value) {
    Family(out, name, type, help);
    for (std::size_t kind = 0; kind < usage.kinds.size(); ++kind) {
      out << name << "{" << ledgerLabel << ",kind=\"" << LabelValue(usage.kinds[kind].type) << "\"} " << value(kind)
          << "\n";
    }
  };
  perKind("quendix_capacity_units", "gauge", "Units of the kind that the ledger grants at most.",
          [&](std::size_t kind) { return usage.kinds[kind].capacity; });
  perKind("quendix_in_use_units", "gauge", "Units of the kind held by the ledger's processes.",
          [&](std::size_t kind) { return usage.kinds[kind].inUse; });
  perKind("quendix_waiting_calls", "gauge", "Calls waiting for units of the kind.",
          [&](std::size_t kind) { return usage.kinds[kind].waiting; });
  Family(out, "quendix_processes", "gauge", "Live processes of the ledger.");
  out << "quendix_processes{" << ledgerLabel << "} " << usage.processes.size() << "\n";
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
  if (!waits.counts.empty() && waits.counts.size() == waits.bounds.size() + 1) {
    Family(out, "quendix_wait_seconds", "histogram", "How long the waits granted after waiting waited.");
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < waits.counts.size(); ++bucket) {
      cumulative += waits.counts[bucket];
      out << "quendix_wait_seconds_bucket{" << ledgerLabel << ",le=\""
          << (bucket < waits.bounds.size() ? Number(waits.bounds[bucket]) : "+Inf") << "\"} " << cumulative << "\n";
    }
    out << "quendix_wait_seconds_sum{" << ledgerLabel << "} " << Number(waits.sumSeconds) << "\n";
    out << "quendix_wait_seconds_count{" << ledgerLabel << "} " << cumulative << "\n";
  }
  Family(out, "quendix_build_info", "gauge", "The command's version; always 1.");
  out << "quendix_build_info{version=\"" << QUENDIX_VERSION_STRING << "\"} 1\n";
  return out.str();
}

}  // namespace Tool
}  // namespace Quendix
