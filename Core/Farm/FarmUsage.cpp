/*
 * Takes one snapshot of a farm's keys and turns it into a report of kinds, processes and waiters.
 * Read() makes a single range request, so all its figures belong to one revision. A first pass
 * over the keys sums units and waits into two maps, by kind and by lease. A second pass, over the
 * queue in turn order, works out what holds each waiter back, and needs the finished totals of the
 * first. Only then are the maps emptied into the result's vectors.
 */
#include "Core/Farm/FarmUsage.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "Core/Farm/EtcdClient.h"
#include "Core/Farm/FarmTable.h"
#include "Core/Farm/FarmUnavailable.h"

namespace Quendix {
namespace Core {

namespace {

using FarmDetail::EtcdClient;

// A count as a neighbour wrote it; one that no process of this library wrote
// counts as the most, as the grants count it.
std::uint64_t Count(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::numeric_limits<unsigned int>::max();
  }
  // Digits alone can still overflow: 20 nines exceed 64 bits, stoull throws, and the count becomes
  // the largest unsigned int.
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::numeric_limits<unsigned int>::max();
  }
}

// Empty parts are dropped, so "a,,b" gives a and b. A missing separator makes `end` the text's
// size, and the next `start` then lies past it, which ends the loop.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) {
      parts.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

// The first segment of `rest` ("<lease>/..." -> "<lease>").
std::string Head(const std::string& rest) { return rest.substr(0, rest.find('/')); }

}  // namespace

FarmUsage FarmUsage::Read(const FarmOptions& options) {
  if (!FarmDetail::FarmTable::ValidName(options.farmNamespace)) {
    throw std::invalid_argument("farm namespace \"" + options.farmNamespace + "\" is not 1 to 64 of A-Z a-z 0-9 . _ -");
  }
  if (options.endpoints.empty()) {
    throw std::invalid_argument("no etcd endpoint given for the farm");
  }
  const std::string prefix = "quendix/" + options.farmNamespace + "/";
  EtcdClient client(options.endpoints, options.requestTimeout);
  nlohmann::json answer;
  try {
    answer = client.Call("/v3/kv/range", {{"key", EtcdClient::Encode(prefix)},
                                          {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(prefix))}});
  } catch (const FarmDetail::EtcdError& error) {
    BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription(error.what()));
  }

  FarmUsage usage;
  usage.farmNamespace = options.farmNamespace;
  usage.revision = answer.contains("header") ? EtcdClient::Number(answer["header"], "revision") : 0;
  std::map<std::string, Kind> kinds;
  std::map<std::string, Process> processes;
  // Both helpers create an entry on first mention, so keys may come in any order: a hold can name
  // a lease before its node key is met.
  const auto process = [&](const std::string& lease) -> Process& {
    Process& found = processes[lease];
    found.lease = lease;
    return found;
  };
  const auto kind = [&](const std::string& name) -> Kind& {
    Kind& found = kinds[name];
    found.kind = name;
    return found;
  };
  if (const auto kvs = answer.find("kvs"); kvs != answer.end()) {
    for (const nlohmann::json& kv : *kvs) {
      const std::string key = EtcdClient::Decode(kv.value("key", ""));
      const std::string value = EtcdClient::Decode(kv.value("value", ""));
      if (key.compare(0, prefix.size(), prefix) != 0) {
        continue;
      }
      const std::string rest = key.substr(prefix.size());
      const std::size_t slash = rest.find('/');
      const std::string section = rest.substr(0, slash);
      const std::string tail = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
      if (section == "cap" && !tail.empty()) {
        Kind& entry = kind(tail);
        entry.capacity = Count(value);
        entry.capacitySet = true;
      } else if (section == "hold") {
        // <kind>/<lease>/<serial>-<i>
        const std::string name = Head(tail);
        // For "gpu/1a2b/7-0" the name is "gpu" and the lease "1a2b". The size check keeps substr
        // within the text; a tail with nothing after the kind gets an empty lease.
        const std::string lease = tail.size() > name.size() ? Head(tail.substr(name.size() + 1)) : std::string();
        const std::uint64_t units = Count(value);
        kind(name).held += units;
        process(lease).held[name] += units;
      } else if (section == "wait") {
        Waiter waiter;
        waiter.turn = EtcdClient::Number(kv, "create_revision");
        waiter.lease = Head(tail);
        waiter.kinds = Split(value, ',');
        ++process(waiter.lease).waits;
        for (const std::string& name : waiter.kinds) {
          ++kind(name).waiting;
        }
        usage.queue.push_back(std::move(waiter));
      } else if (section == "node" && !tail.empty()) {
        // "<host> <pid>"; a host name has no space.
        Process& entry = process(tail);
        const std::size_t space = value.rfind(' ');
        entry.host = value.substr(0, space);
        if (space != std::string::npos) {
          const std::uint64_t pid = Count(value.substr(space + 1));
          entry.pid = pid < std::numeric_limits<unsigned int>::max() ? static_cast<unsigned long>(pid) : 0;
        }
      }
    }
  }
  // Must precede the loop below, which takes a waiter's index as its place in the farm's order.
  std::sort(usage.queue.begin(), usage.queue.end(), [](const Waiter& a, const Waiter& b) { return a.turn < b.turn; });
  for (std::size_t place = 0; place < usage.queue.size(); ++place) {
    Waiter& waiter = usage.queue[place];
    const Process& owner = processes[waiter.lease];
    waiter.host = owner.host;
    waiter.pid = owner.pid;
    // Stops at the earliest waiter that shares a kind. With a queue of [cpu], [gpu], [gpu, cpu],
    // the third gets behind 1 and behindKind "cpu", though it shares gpu with the second.
    for (std::size_t earlier = 0; earlier < place && waiter.behind == 0; ++earlier) {
      for (const std::string& name : waiter.kinds) {
        const std::vector<std::string>& theirs = usage.queue[earlier].kinds;
        if (std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
          waiter.behind = earlier + 1;
          waiter.behindKind = name;
          break;
        }
      }
    }
    for (const std::string& name : waiter.kinds) {
      const Kind& entry = kinds[name];
      // A kind without a capacity counts as short even with nothing held, since 0 >= 0.
      if (waiter.behind == 0 && waiter.shortKind.empty() && entry.held >= entry.capacity) {
        waiter.shortKind = name;
      }
    }
  }
  for (auto& [name, entry] : kinds) {
    usage.kinds.push_back(std::move(entry));
  }
  for (auto& [lease, entry] : processes) {
    // Holds whose key gave no lease were gathered under the empty one; they stay in their kind's
    // total but make no process.
    if (!lease.empty()) {
      usage.processes.push_back(std::move(entry));
    }
  }
  return usage;
}

}  // namespace Core
}  // namespace Quendix
