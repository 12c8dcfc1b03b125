/*
 * Turns a usage snapshot into a report for people (Text) or scripts (Json). The constructor does
 * the work: it drops the reader's own row, looks up the other processes, groups their tickets into
 * queue places, sorts these and finds out what holds each one back. Text and Json then just format
 * the stored results, so both tell the same story. Process rows and their looked-up details are
 * matched by index throughout.
 */
#include "StatusReport.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

namespace Quendix {
namespace Tool {

namespace {

unsigned int Free(const Core::ResourceUsage& kind) {
  // A lowered capacity can leave more in use than allowed, and the unsigned difference would then
  // wrap: capacity 4 with 6 in use gives 0.
  return kind.inUse < kind.capacity ? kind.capacity - kind.inUse : 0;
}

std::string Duration(double seconds) {
  if (seconds < 0) {
    return "-";
  }
  // Fractions are dropped and hours do not roll over into days: 3725.9 seconds give 01:02:05, and
  // 360000 give 100:00:00.
  const auto whole = static_cast<unsigned long>(seconds);
  char text[32];
  std::snprintf(text, sizeof(text), "%02lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

std::string Held(const Core::MachineUsage& usage, const Core::MachineProcessUsage& process) {
  std::string held;
  // `held` runs parallel to the kinds; the shorter list ends the loop, so neither is read past its
  // end.
  for (std::size_t kind = 0; kind < usage.kinds.size() && kind < process.held.size(); ++kind) {
    if (process.held[kind] != 0) {
      held += (held.empty() ? "" : ",") + usage.kinds[kind].type + "=" + std::to_string(process.held[kind]);
    }
  }
  return held.empty() ? "-" : held;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
        // negative, pass as below 0x20 and be escaped. They go through unchanged instead.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned int>(static_cast<unsigned char>(c)));
          quoted += escaped;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

StatusReport::StatusReport(std::string ledger, Core::MachineUsage usage, unsigned long reader)
    : m_ledger(std::move(ledger)), m_usage(std::move(usage)) {
  std::vector<Core::MachineProcessUsage> others;
  for (Core::MachineProcessUsage& process : m_usage.processes) {
    if (process.pid != reader) {
      // Both lists grow in the same step, which keeps m_info[i] the details of process i. Filter
      // or reorder one and the other must follow.
      m_info.push_back(ReadProcessInfo(process.pid));
      others.push_back(std::move(process));
    }
  }
  m_usage.processes = std::move(others);
  // The queue: one place per process and ticket, the kinds of that ticket.
  for (const Core::MachineProcessUsage& process : m_usage.processes) {
    for (std::size_t kind = 0; kind < process.firstTicket.size() && kind < m_usage.kinds.size(); ++kind) {
      // A process has one ticket per kind, and 0 means none. Equal tickets share a place: tickets
      // 7, 0, 7, 9 give one place with the first and third kinds and another with the fourth.
      const std::uint64_t ticket = process.firstTicket[kind];
      if (ticket == 0) {
        continue;
      }
      auto place = std::find_if(m_queue.begin(), m_queue.end(), [&](const Queued& queued) {
        return queued.pid == process.pid && queued.ticket == ticket;
      });
      if (place == m_queue.end()) {
        // The zero pid and empty names mean "nothing found yet" to the search below. Adding may
        // move the list's storage, so `place` is taken anew.
        m_queue.push_back(Queued{ticket, process.pid, {}, 0, 0, {}, {}});
        place = m_queue.end() - 1;
      }
      place->kinds.push_back(m_usage.kinds[kind].type);
      // The largest count among the place's kinds, not their sum: counts of 2 and 1 give 2 calls.
      place->calls = std::max(place->calls, kind < process.waitingFor.size() ? process.waitingFor[kind] : 0u);
    }
  }
  // Tickets set the queue's order, and the search below relies on it, as it looks only at places
  // before its own.
  std::sort(m_queue.begin(), m_queue.end(), [](const Queued& a, const Queued& b) { return a.ticket < b.ticket; });
  for (std::size_t place = 0; place < m_queue.size(); ++place) {
    Queued& queued = m_queue[place];
    // The earliest place that shares a kind wins, and a set behindPid ends the search. With A
    // waiting for GPU, B for CPU and C for both, C is behind A for GPU. The pid found may be the
    // process's own, from an earlier ticket.
    for (std::size_t earlier = 0; earlier < place && queued.behindPid == 0; ++earlier) {
      for (const std::string& kind : queued.kinds) {
        const std::vector<std::string>& theirs = m_queue[earlier].kinds;
        if (std::find(theirs.begin(), theirs.end(), kind) != theirs.end()) {
          queued.behindPid = m_queue[earlier].pid;
          queued.behindKind = kind;
          break;
        }
      }
    }
    for (const Core::ResourceUsage& kind : m_usage.kinds) {
      // Looked for only when no earlier place is in the way; the first exhausted kind in the
      // ledger's order is named. If units are free but too few, both reasons stay empty.
      if (queued.behindPid == 0 && queued.shortKind.empty() && Free(kind) == 0 &&
          std::find(queued.kinds.begin(), queued.kinds.end(), kind.type) != queued.kinds.end()) {
        queued.shortKind = kind.type;
      }
    }
  }
}

std::string StatusReport::Text() const {
  std::ostringstream out;
  char line[256];
  out << "LEDGER " << m_ledger << "  " << m_usage.processes.size() << " processes\n";
  out << "KIND        CAP   USED   FREE   WAIT\n";
  for (const Core::ResourceUsage& kind : m_usage.kinds) {
    // The widths follow the heading above: 8 + 1 + 6 characters end the capacity under the P of
    // CAP. Change both together.
    std::snprintf(line, sizeof(line), "%-8s %6u %6u %6u %6u\n", kind.type.c_str(), kind.capacity, kind.inUse,
                  Free(kind), kind.waiting);
    out << line;
  }
  if (!m_usage.processes.empty()) {
    out << "PID        HELD                 WAITS  RUNNING   COMMAND\n";
  }
  for (std::size_t i = 0; i < m_usage.processes.size(); ++i) {
    const Core::MachineProcessUsage& process = m_usage.processes[i];
    std::snprintf(line, sizeof(line), "%-10lu %-20s %5u  %-8s  ", process.pid, Held(m_usage, process).c_str(),
                  process.waiting, Duration(m_info[i].runningSeconds).c_str());
    // A line each: long command lines are cut (--json has them whole).
    const std::string& command = m_info[i].command;
    // The command bypasses the fixed buffer. 60 characters stay whole; 61 or more become 57 and
    // three dots, again 60. An unknown command shows as a question mark.
    out << line << (command.empty() ? "?" : command.size() > 60 ? command.substr(0, 57) + "..." : command) << "\n";
  }
  if (!m_queue.empty()) {
    out << "WAITERS (queue order)\n";
  }
  for (std::size_t place = 0; place < m_queue.size(); ++place) {
    const Queued& queued = m_queue[place];
    std::string kinds;
    for (const std::string& kind : queued.kinds) {
      kinds += (kinds.empty() ? "" : ",") + kind;
    }
    // Places count from 1 here, and the blank after a single "call" stands in for the plural s to
    // keep the columns aligned.
    std::snprintf(line, sizeof(line), "%-3zu pid %-10lu %-20s %3u call%s  ", place + 1, queued.pid, kinds.c_str(),
                  queued.calls, queued.calls == 1 ? " " : "s");
    // The last case is what the constructor leaves when it found neither an earlier place nor an
    // exhausted kind.
    out << line
        << (queued.behindPid != 0       ? "behind pid " + std::to_string(queued.behindPid) + " for " + queued.behindKind
            : !queued.shortKind.empty() ? "no free " + queued.shortKind
                                        : "short of units")
        << "\n";
  }
  return out.str();
}

// `farm` is pasted in as it is, so it must be a complete JSON value; when empty, the key is left
// out.
std::string StatusReport::Json(const std::string& farm) const {
  std::ostringstream out;
  out << "{\"ledger\":" << JsonString(m_ledger) << ",\"kinds\":[";
  for (std::size_t i = 0; i < m_usage.kinds.size(); ++i) {
    const Core::ResourceUsage& kind = m_usage.kinds[i];
    out << (i == 0 ? "" : ",") << "{\"kind\":" << JsonString(kind.type) << ",\"capacity\":" << kind.capacity
        << ",\"inUse\":" << kind.inUse << ",\"free\":" << Free(kind) << ",\"waiting\":" << kind.waiting << "}";
  }
  out << "],\"processes\":[";
  for (std::size_t i = 0; i < m_usage.processes.size(); ++i) {
    const Core::MachineProcessUsage& process = m_usage.processes[i];
    out << (i == 0 ? "" : ",") << "{\"pid\":" << process.pid << ",\"held\":{";
    // Kinds held at zero are listed too, unlike in the text, so scripts need not handle absent
    // keys.
    for (std::size_t kind = 0; kind < m_usage.kinds.size() && kind < process.held.size(); ++kind) {
      out << (kind == 0 ? "" : ",") << JsonString(m_usage.kinds[kind].type) << ":" << process.held[kind];
    }
    out << "},\"waiting\":" << process.waiting << ",\"command\":" << JsonString(m_info[i].command)
        << ",\"runningSeconds\":";
    // The negative mark for an unknown time becomes null, so that no script adds it up as seconds.
    if (m_info[i].runningSeconds < 0) {
      out << "null";
    } else {
      out << m_info[i].runningSeconds;
    }
    out << "}";
  }
  out << "],\"queue\":[";
  for (std::size_t place = 0; place < m_queue.size(); ++place) {
    const Queued& queued = m_queue[place];
    out << (place == 0 ? "" : ",") << "{\"pid\":" << queued.pid << ",\"kinds\":[";
    for (std::size_t kind = 0; kind < queued.kinds.size(); ++kind) {
      out << (kind == 0 ? "" : ",") << JsonString(queued.kinds[kind]);
    }
    out << "],\"calls\":" << queued.calls << ",\"heldBack\":";
    if (queued.behindPid != 0) {
      out << "{\"behindPid\":" << queued.behindPid << ",\"kind\":" << JsonString(queued.behindKind) << "}";
    } else {
      out << "null";
    }
    // At most one of heldBack and shortOf is set, since the constructor seeks an exhausted kind
    // only for places behind nobody. Both are null when units are merely too few.
    out << ",\"shortOf\":" << (queued.shortKind.empty() ? "null" : JsonString(queued.shortKind)) << "}";
  }
  out << "]" << (farm.empty() ? "" : ",\"farm\":" + farm) << "}\n";
  return out.str();
}

}  // namespace Tool
}  // namespace Quendix
