// farm_bench: the farm tier's speed against a running etcd, each figure
// beside what a hand-written client of the same etcd does in the same run,
// for bench/farm to print side by side. Every mode prints key=value lines.
//
//   farm_bench <endpoint> <namespace> uncontended <trips>
//     Take of one unit and its give-back, against the fewest requests a
//     hand-written client needs: one transaction that puts a hold bound to a
//     lease, one that deletes it (both over the same HTTP client). Median
//     microseconds per trip of each, and the farm's etcd requests per trip.
//   farm_bench <endpoint> <namespace> handoff <rounds>
//     Process A holds the only unit, process B waits for it (TakeFor); A
//     gives it back. Median time from the give-back to B's grant, against
//     the median time from a put to a watch stream's seeing it.
//   farm_bench <endpoint> <namespace> contention <processes> <seconds>
//     That many processes share 2 units, each looping TakeFor and give-back,
//     against the same loop on a naive counter: one key read and bumped with
//     a compare-and-swap, retried at once when it is full or the swap fails.
//     Trips per second of all, and the spread of trips per process
//     ((max / min - 1) in %).
//   farm_bench <endpoint> <namespace> kill <rounds>
//     A holds the only unit, B waits; A is SIGKILLed. Median and worst time
//     from the kill to B's grant, and the lease's time to live.
// Processes are forked before any budget or HTTP handle exists. Linux only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "Core/Farm/EtcdClient.h"
#include "Core/Farm/FarmBudget.h"

namespace {

using Quendix::Core::FarmBudget;
using Quendix::Core::FarmGrant;
using Quendix::Core::FarmOptions;
using Quendix::Core::FarmDetail::EtcdClient;

std::string g_endpoint;
std::string g_namespace;

FarmOptions Options() {
  FarmOptions options;
  options.endpoints = {g_endpoint};
  options.farmNamespace = g_namespace;
  options.leaseTime = std::chrono::seconds(1);
  return options;
}

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void SetCapacity(unsigned int capacity) { FarmBudget(Options()).SetCapacity("SEAT", capacity); }

// A pipe from a child: it writes one 64-bit number per line of news.
struct Child {
  pid_t pid = -1;
  int from = -1;
  int to = -1;
};

template <typename Body>
Child Fork(Body body) {
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(up[0]);
    close(down[1]);
    body(up[1], down[0]);
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  child.from = up[0];
  child.to = down[1];
  return child;
}

void Put(int fd, std::int64_t value) {
  if (write(fd, &value, sizeof value) != sizeof value) {
    _exit(3);
  }
}

std::int64_t Get(int fd) {
  std::int64_t value = 0;
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, 10000) != 1 || read(fd, &value, sizeof value) != sizeof value) {
    std::cerr << "farm_bench: a child gave no answer within 10 s\n";
    std::exit(1);
  }
  return value;
}

void Uncontended(int trips) {
  SetCapacity(1000);
  FarmBudget farm(Options());
  farm.Take({{"SEAT", 1}}).reset();  // the lease and the first view
  std::vector<double> farmTimes;
  std::vector<double> handTimes;
  const std::uint64_t requestsBefore = farm.RequestCount();
  EtcdClient hand({g_endpoint}, std::chrono::milliseconds(2000));
  const std::int64_t lease = EtcdClient::Number(hand.Call("/v3/lease/grant", {{"TTL", "10"}}), "ID");
  const std::string key = EtcdClient::Encode("quendix/" + g_namespace + "/hand/seat");
  for (int i = 0; i < trips; ++i) {
    // Interleaved, so that both meet the same etcd.
    auto begun = NowNs();
    farm.Take({{"SEAT", 1}}).reset();
    farmTimes.push_back(static_cast<double>(NowNs() - begun) / 1000);
    begun = NowNs();
    hand.Call("/v3/kv/txn",
              {{"success", {{{"request_put", {{"key", key}, {"value", "MQ=="}, {"lease", std::to_string(lease)}}}}}}});
    hand.Call("/v3/kv/txn", {{"success", {{{"request_delete_range", {{"key", key}}}}}}});
    handTimes.push_back(static_cast<double>(NowNs() - begun) / 1000);
  }
  std::printf("farm_us=%.1f\nhand_us=%.1f\nfarm_requests_per_trip=%.2f\n", Median(farmTimes), Median(handTimes),
              static_cast<double>(farm.RequestCount() - requestsBefore) / trips);
}

// One stream on `key`, and the time from a put to its event.
void WatchRoundTrips(int rounds, std::vector<double>& times) {
  const std::string key = "quendix/" + g_namespace + "/probe";
  EtcdClient client({g_endpoint}, std::chrono::milliseconds(2000));
  struct Stream {
    std::atomic<int> events{0};
    std::string pending;
  } stream;
  std::thread reader([&] {
    CURL* easy = curl_easy_init();
    const std::string url = g_endpoint + "/v3/watch";
    const std::string body = nlohmann::json({{"create_request", {{"key", EtcdClient::Encode(key)}}}}).dump();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* target) -> std::size_t {
          auto* s = static_cast<Stream*>(target);
          s->pending.append(data, size * count);
          std::size_t end = 0;
          while ((end = s->pending.find('\n')) != std::string::npos) {
            const std::string line = s->pending.substr(0, end);
            s->pending.erase(0, end + 1);
            if (line.find("\"events\"") != std::string::npos) {
              s->events.fetch_add(1);
            } else if (line.find("\"created\"") != std::string::npos) {
              s->events.fetch_add(1000000);
            }
          }
          return s->events.load() < 0 ? 0 : size * count;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &stream);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
  });
  const auto spinUntil = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream.events.load() < count && std::chrono::steady_clock::now() < deadline) {
    }
  };
  spinUntil(1000000);
  for (int i = 1; i <= rounds; ++i) {
    const auto begun = NowNs();
    client.Call("/v3/kv/put", {{"key", EtcdClient::Encode(key)}, {"value", ""}});
    spinUntil(1000000 + i);
    times.push_back(static_cast<double>(NowNs() - begun) / 1000);
  }
  stream.events.store(-1);
  client.Call("/v3/kv/put", {{"key", EtcdClient::Encode(key)}, {"value", ""}});
  reader.join();
}

// A holds, B waits, then `release` ends A's hold; B reports its grant time.
void Handoffs(int rounds, bool kill) {
  SetCapacity(1);
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    Child holder = Fork([](int up, int down) {
      FarmBudget farm(Options());
      auto grant = farm.Take({{"SEAT", 1}});
      Put(up, 1);
      Get(down);
      Put(up, NowNs());
      grant.reset();
      Get(down);
    });
    Get(holder.from);
    Child waiter = Fork([](int up, int) {
      FarmBudget farm(Options());
      Put(up, 1);
      auto grant = farm.TakeFor({{"SEAT", 1}}, std::chrono::seconds(10));
      Put(up, NowNs());
    });
    Get(waiter.from);
    // The waiter's key in the queue tells that it waits.
    EtcdClient client({g_endpoint}, std::chrono::milliseconds(2000));
    const std::string prefix = "quendix/" + g_namespace + "/wait/";
    for (int i = 0; i < 2000; ++i) {
      const auto answer = client.Call("/v3/kv/range", {{"key", EtcdClient::Encode(prefix)},
                                                       {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(prefix))},
                                                       {"count_only", true}});
      if (EtcdClient::Number(answer, "count") > 0) {
        break;
      }
      usleep(1000);
    }
    std::int64_t released = 0;
    if (kill) {
      released = NowNs();
      ::kill(holder.pid, SIGKILL);
    } else {
      Put(holder.to, 1);
      released = Get(holder.from);
    }
    const std::int64_t granted = Get(waiter.from);
    times.push_back(static_cast<double>(granted - released) / 1000);
    if (!kill) {
      Put(holder.to, 1);
    }
    for (const Child& child : {holder, waiter}) {
      waitpid(child.pid, nullptr, 0);
      close(child.from);
      close(child.to);
    }
  }
  if (kill) {
    std::printf("kill_median_ms=%.0f\nkill_worst_ms=%.0f\nlease_s=1\n", Median(times) / 1000,
                *std::max_element(times.begin(), times.end()) / 1000);
    return;
  }
  std::vector<double> watch;
  WatchRoundTrips(rounds, watch);
  std::printf("handoff_us=%.0f\nwatch_us=%.0f\n", Median(times), Median(watch));
}

// A naive counter: read it, and if below 2 swap it one up at that revision.
bool NaiveTake(EtcdClient& client, const std::string& key, int delta) {
  const auto read = client.Call("/v3/kv/range", {{"key", key}});
  std::int64_t value = 0;
  std::int64_t revision = 0;
  if (read.contains("kvs") && !read["kvs"].empty()) {
    value = std::stoll(EtcdClient::Decode(read["kvs"][0].value("value", "")));
    revision = EtcdClient::Number(read["kvs"][0], "mod_revision");
  }
  if (delta > 0 && value >= 2) {
    return false;
  }
  const auto answer = client.Call(
      "/v3/kv/txn",
      {{"compare",
        {{{"key", key}, {"target", "MOD"}, {"result", "EQUAL"}, {"mod_revision", std::to_string(revision)}}}},
       {"success", {{{"request_put", {{"key", key}, {"value", EtcdClient::Encode(std::to_string(value + delta))}}}}}}});
  return answer.value("succeeded", false);
}

void Contention(int processes, double seconds, bool naive) {
  SetCapacity(2);
  const std::string counter = EtcdClient::Encode("quendix/" + g_namespace + "/naive");
  std::vector<Child> children;
  for (int i = 0; i < processes; ++i) {
    children.push_back(Fork([&](int up, int down) {
      std::unique_ptr<FarmBudget> farm;
      std::unique_ptr<EtcdClient> client;
      if (naive) {
        client = std::make_unique<EtcdClient>(std::vector<std::string>{g_endpoint}, std::chrono::milliseconds(2000));
      } else {
        farm = std::make_unique<FarmBudget>(Options());
      }
      Put(up, 1);
      const std::int64_t end = Get(down);
      std::int64_t trips = 0;
      while (NowNs() < end) {
        if (naive) {
          if (!NaiveTake(*client, counter, 1)) {
            continue;
          }
          while (!NaiveTake(*client, counter, -1)) {
          }
        } else {
          try {
            farm->TakeFor({{"SEAT", 1}}, std::chrono::seconds(5)).reset();
          } catch (const std::exception&) {
            continue;
          }
        }
        ++trips;
      }
      Put(up, trips);
    }));
  }
  for (const Child& child : children) {
    Get(child.from);
  }
  const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
  for (const Child& child : children) {
    Put(child.to, end);
  }
  std::vector<std::int64_t> trips;
  for (const Child& child : children) {
    trips.push_back(Get(child.from));
    waitpid(child.pid, nullptr, 0);
  }
  std::int64_t total = 0;
  for (const std::int64_t t : trips) {
    total += t;
  }
  const auto [least, most] = std::minmax_element(trips.begin(), trips.end());
  std::printf("%s_trips_per_s=%.0f\n%s_spread_pct=%.0f\n", naive ? "naive" : "farm", total / seconds,
              naive ? "naive" : "farm", *least == 0 ? 1e9 : (static_cast<double>(*most) / *least - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: farm_bench <endpoint> <namespace> uncontended|handoff|kill <n> | contention <processes> "
                 "<seconds>\n";
    return 2;
  }
  g_endpoint = argv[1];
  g_namespace = argv[2];
  const std::string mode = argv[3];
  if (mode == "uncontended") {
    Uncontended(std::atoi(argv[4]));
  } else if (mode == "handoff" || mode == "kill") {
    Handoffs(std::atoi(argv[4]), mode == "kill");
  } else if (mode == "contention" && argc == 6) {
    Contention(std::atoi(argv[4]), std::atof(argv[5]), false);
    Contention(std::atoi(argv[4]), std::atof(argv[5]), true);
  } else {
    std::cerr << "farm_bench: unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
}
