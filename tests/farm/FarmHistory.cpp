/*
 * Rebuilds a farm's past from etcd's watch stream and checks it against the capacities in force at
 * the time. The constructor does all the work: it writes a marker, streams events from revision 1
 * until that write shows up, then folds them in order into running totals. Collect runs inside the
 * transfer and only gathers events; the checking starts once the transfer has ended. The accessors
 * read the totals left by the fold.
 */
#include "FarmHistory.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Core/Farm/EtcdClient.h"

namespace test_support {

namespace {

using Quendix::Core::FarmDetail::EtcdClient;

struct Event {
  std::int64_t revision = 0;
  bool deleted = false;
  std::string key;
  std::string value;
};

// The watch stream from revision 1, read until it reached `last`.
struct Replay {
  std::int64_t last = 0;
  std::int64_t seen = 0;
  std::string pending;
  std::vector<Event> events;
};

// libcurl hands over chunks that may stop mid-line, so the unfinished tail stays in pending until
// its newline arrives. Lines without events, such as the reply that the watch was created, are
// skipped.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* replay = static_cast<Replay*>(target);
  replay->pending.append(data, size * count);
  std::size_t end = 0;
  while ((end = replay->pending.find('\n')) != std::string::npos) {
    const nlohmann::json message = nlohmann::json::parse(replay->pending.substr(0, end), nullptr, false);
    replay->pending.erase(0, end + 1);
    if (!message.is_object() || !message.contains("result") || !message["result"].contains("events")) {
      continue;
    }
    for (const nlohmann::json& event : message["result"]["events"]) {
      Event read;
      read.revision = EtcdClient::Number(event["kv"], "mod_revision");
      // etcd's JSON leaves out fields at their default, so an event with no type is a put.
      read.deleted = event.value("type", "") == "DELETE";
      read.key = EtcdClient::Decode(event["kv"].value("key", ""));
      read.value = EtcdClient::Decode(event["kv"].value("value", ""));
      replay->events.push_back(read);
      replay->seen = std::max(replay->seen, read.revision);
    }
  }
  // Returning less than was given ends the transfer.
  return replay->seen >= replay->last ? 0 : size * count;
}

}  // namespace

FarmHistory::FarmHistory(const std::string& endpoint, const std::string& farmNamespace) {
  EtcdClient client({endpoint}, std::chrono::milliseconds(5000));
  const std::string prefix = "quendix/" + farmNamespace + "/";
  Replay replay;
  // Any write bumps the revision: a marker outside the farm's keys ends the replay.
  const std::string marker = prefix.substr(0, prefix.size() - 1) + "~history";
  replay.last = EtcdClient::Number(
      client.Call("/v3/kv/put", {{"key", EtcdClient::Encode(marker)}, {"value", ""}})["header"], "revision");
  // The range also takes in namespaces that sort between the prefix and the marker: for "render",
  // keys under "quendix/render2/" arrive too. The prefix test in the fold drops them and the
  // marker.
  const std::string body = nlohmann::json({{"create_request",
                                            {{"key", EtcdClient::Encode(prefix)},
                                             {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(marker))},
                                             {"start_revision", "1"}}}})
                               .dump();
  const std::string url = endpoint + "/v3/watch";
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl does not copy the body, so it must outlive the transfer.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &replay);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  // A watch has no end of its own, and stopping it from Collect makes libcurl report a write
  // error. Completeness is therefore judged by the revision reached.
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  EXPECT_GE(replay.seen, replay.last) << "the farm's history did not come back in full";

  std::map<std::string, std::uint64_t> capacity;
  std::map<std::string, std::uint64_t> holds;  // key -> units
  std::vector<std::string> grantedNow;         // the kinds granted at this revision
  for (std::size_t i = 0; i < replay.events.size(); ++i) {
    const Event& event = replay.events[i];
    if (event.key.compare(0, prefix.size(), prefix) == 0) {
      const std::string rest = event.key.substr(prefix.size());
      if (rest.compare(0, 4, "cap/") == 0) {
        capacity[rest.substr(4)] = event.deleted ? 0 : std::stoull(event.value);
      } else if (rest.compare(0, 5, "hold/") == 0) {
        const std::string kind = rest.substr(5, rest.find('/', 5) - 5);
        // A key written again replaces its old units: 2 rewritten as 1 leaves 1, not 3. A new key
        // subtracts 0.
        m_held[kind] -= holds[event.key];
        holds.erase(event.key);
        if (!event.deleted) {
          holds[event.key] = std::stoull(event.value);
          m_held[kind] += holds[event.key];
          ++m_grants;
          grantedNow.push_back(kind);
        }
      }
    }
    // Events sharing a revision come from one transaction, so totals between them never existed in
    // etcd and must not be judged.
    if (i + 1 < replay.events.size() && replay.events[i + 1].revision == event.revision) {
      continue;
    }
    // The revision is complete.
    for (const auto& [kind, held] : m_held) {
      m_most[kind] = std::max(m_most[kind], held);
    }
    for (const std::string& kind : grantedNow) {
      // A kind with no capacity key counts as 0, so any units granted of it are a violation.
      if (m_held[kind] > capacity[kind]) {
        m_violations += "revision " + std::to_string(event.revision) + ": " + kind + " held " +
                        std::to_string(m_held[kind]) + " of " + std::to_string(capacity[kind]) + "\n";
      }
    }
    grantedNow.clear();
  }
}

std::uint64_t FarmHistory::Held(const std::string& kind) const {
  const auto found = m_held.find(kind);
  return found == m_held.end() ? 0 : found->second;
}

std::uint64_t FarmHistory::MostHeld(const std::string& kind) const {
  const auto found = m_most.find(kind);
  return found == m_most.end() ? 0 : found->second;
}

}  // namespace test_support
