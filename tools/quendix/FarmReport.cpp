/*
 * Reads a farm's usage from etcd once and renders that one snapshot as a table or as JSON. Read()
 * turns an unavailable farm into a stored error instead of an exception, and Text() and Json()
 * test for it first through Up(), so their tables and arrays are written only from a completed
 * read. Small helpers turn held units, wanted kinds and nodes into table cells. Neither renderer
 * goes back to etcd, so both show the same moment when called on one report.
 */
#include "FarmReport.h"

#include <cstdio>
#include <sstream>

#include "Core/Farm/FarmUnavailable.h"
#include "StatusReport.h"

namespace Quendix {
namespace Tool {

namespace {

// Clamps at 0, since the result is unsigned and 5 held of a capacity of 3 would otherwise come out
// as a huge number; 2 held of 8 leaves 6.
std::uint64_t Free(const Core::FarmUsage::Kind& kind) {
  return kind.held < kind.capacity ? kind.capacity - kind.held : 0;
}

// Joins the units as "CPU=2,NVENC=1". The "-" for a process that holds nothing keeps its column
// filled, so the row still has a field there.
std::string Held(const Core::FarmUsage::Process& process) {
  std::string held;
  for (const auto& [kind, units] : process.held) {
    held += (held.empty() ? "" : ",") + kind + "=" + std::to_string(units);
  }
  return held.empty() ? "-" : held;
}

std::string Kinds(const std::vector<std::string>& kinds) {
  std::string text;
  for (const std::string& kind : kinds) {
    text += (text.empty() ? "" : ",") + kind;
  }
  return text;
}

// "host pid N", or "lease L" for a process that wrote no node key.
std::string Node(const std::string& host, unsigned long pid, const std::string& lease) {
  return host.empty() ? "lease " + lease : host + " pid " + std::to_string(pid);
}

}  // namespace

FarmReport FarmReport::Read(const Core::FarmOptions& options) {
  FarmReport report;
  // Set before the try, since a read that throws leaves m_usage unassigned and both renderings
  // name the farm even when it is down.
  report.m_usage.farmNamespace = options.farmNamespace;
  try {
    report.m_usage = Core::FarmUsage::Read(options);
  } catch (const Core::FarmUnavailable& error) {
    report.m_error = error.what();
  }
  return report;
}

std::string FarmReport::Text() const {
  std::ostringstream out;
  char line[512];
  if (!Up()) {
    out << "FARM " << m_usage.farmNamespace << "  unavailable: " << m_error << "\n";
    return out.str();
  }
  out << "FARM " << m_usage.farmNamespace << "  revision " << m_usage.revision << "  " << m_usage.processes.size()
      << " processes\n";
  out << "KIND                CAP   USED   FREE   WAIT\n";
  for (const Core::FarmUsage::Kind& kind : m_usage.kinds) {
    // The strings behind these c_str() calls are partly temporaries that last until the end of
    // this full expression, so snprintf may read them but no pointer to them may be kept. The "-"
    // tells a kind without a set capacity from one whose capacity is 0.
    std::snprintf(line, sizeof(line), "%-16s %6s %6llu %6llu %6u\n", kind.kind.c_str(),
                  kind.capacitySet ? std::to_string(kind.capacity).c_str() : "-",
                  static_cast<unsigned long long>(kind.held), static_cast<unsigned long long>(Free(kind)),
                  kind.waiting);
    out << line;
  }
  if (!m_usage.processes.empty()) {
    out << "NODE                 PID        HELD                 WAITS  LEASE\n";
  }
  for (const Core::FarmUsage::Process& process : m_usage.processes) {
    std::snprintf(line, sizeof(line), "%-20s %-10s %-20s %5u  %s\n", process.host.empty() ? "?" : process.host.c_str(),
                  process.pid == 0 ? "?" : std::to_string(process.pid).c_str(), Held(process).c_str(), process.waits,
                  process.lease.c_str());
    out << line;
  }
  if (!m_usage.queue.empty()) {
    out << "FARM WAITERS (queue order)\n";
  }
  for (std::size_t place = 0; place < m_usage.queue.size(); ++place) {
    const Core::FarmUsage::Waiter& waiter = m_usage.queue[place];
    std::snprintf(line, sizeof(line), "%-3zu %-30s %-20s  ", place + 1,
                  Node(waiter.host, waiter.pid, waiter.lease).c_str(), Kinds(waiter.kinds).c_str());
    // The reasons are tested in order: a waiter behind another is reported as such even when a
    // kind is short too, and only a waiter with neither is about to be served.
    out << line
        << (waiter.behind != 0          ? "behind " + std::to_string(waiter.behind) + " for " + waiter.behindKind
            : !waiter.shortKind.empty() ? "no free " + waiter.shortKind
                                        : "about to be served")
        << "\n";
  }
  return out.str();
}

std::string FarmReport::Json() const {
  std::ostringstream out;
  out << "{\"namespace\":" << JsonString(m_usage.farmNamespace) << ",\"up\":" << (Up() ? "true" : "false");
  if (!Up()) {
    out << ",\"error\":" << JsonString(m_error) << "}";
    return out.str();
  }
  out << ",\"revision\":" << m_usage.revision << ",\"kinds\":[";
  for (std::size_t i = 0; i < m_usage.kinds.size(); ++i) {
    const Core::FarmUsage::Kind& kind = m_usage.kinds[i];
    out << (i == 0 ? "" : ",") << "{\"kind\":" << JsonString(kind.kind) << ",\"capacity\":";
    // null tells an unset capacity from one set to 0.
    if (kind.capacitySet) {
      out << kind.capacity;
    } else {
      out << "null";
    }
    out << ",\"inUse\":" << kind.held << ",\"free\":" << Free(kind) << ",\"waiting\":" << kind.waiting << "}";
  }
  out << "],\"processes\":[";
  for (std::size_t i = 0; i < m_usage.processes.size(); ++i) {
    const Core::FarmUsage::Process& process = m_usage.processes[i];
    out << (i == 0 ? "" : ",") << "{\"lease\":" << JsonString(process.lease)
        << ",\"host\":" << (process.host.empty() ? "null" : JsonString(process.host)) << ",\"pid\":";
    if (process.pid == 0) {
      out << "null";
    } else {
      out << process.pid;
    }
    out << ",\"held\":{";
    // The range-for over the held units has no index, so a flag decides the comma.
    bool first = true;
    for (const auto& [kind, units] : process.held) {
      out << (first ? "" : ",") << JsonString(kind) << ":" << units;
      first = false;
    }
    out << "},\"waiting\":" << process.waits << "}";
  }
  out << "],\"queue\":[";
  for (std::size_t place = 0; place < m_usage.queue.size(); ++place) {
    const Core::FarmUsage::Waiter& waiter = m_usage.queue[place];
    out << (place == 0 ? "" : ",") << "{\"turn\":" << waiter.turn << ",\"lease\":" << JsonString(waiter.lease)
        << ",\"host\":" << (waiter.host.empty() ? "null" : JsonString(waiter.host)) << ",\"pid\":";
    if (waiter.pid == 0) {
      out << "null";
    } else {
      out << waiter.pid;
    }
    out << ",\"kinds\":[";
    for (std::size_t kind = 0; kind < waiter.kinds.size(); ++kind) {
      out << (kind == 0 ? "" : ",") << JsonString(waiter.kinds[kind]);
    }
    out << "],\"heldBack\":";
    // Unlike Text(), which prints one reason, this writes heldBack and shortOf independently, so a
    // script sees both when both apply.
    if (waiter.behind != 0) {
      out << "{\"behind\":" << waiter.behind << ",\"kind\":" << JsonString(waiter.behindKind) << "}";
    } else {
      out << "null";
    }
    out << ",\"shortOf\":" << (waiter.shortKind.empty() ? "null" : JsonString(waiter.shortKind)) << "}";
  }
  out << "]}";
  return out.str();
}

}  // namespace Tool
}  // namespace Quendix
