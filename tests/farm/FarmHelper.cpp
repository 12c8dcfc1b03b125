// farm_helper: another process of the farm, for the farm tests. Arguments:
// <endpoints, comma-separated> <namespace>. It joins the farm with a one-second lease and
// answers lines on its standard input:
//   take <kind>=<n>[,...]           "granted <revision> <units>..." or "refused <what>"
//   wait <tag> <ms> <kind>=<n>...   TakeFor on a thread of its own; prints, when it
//                                   ends, "<tag> granted <revision> <units>..." or
//                                   "<tag> refused <what>"
//   async <tag> <ms> <kind>=<n>...  the same through TakeAsync, on no thread of its own
//   give                            gives back every grant it holds: "given"
//   held                            "held yes|no": whether its last grant is still in etcd
// A grant whose lease is lost prints "lost <revision>" when told. A request
// written <kind>=<n>/<floor> is partial with that floor.
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Farm/FarmBudget.h"

namespace {

using Quendix::Core::FarmBudget;
using Quendix::Core::FarmGrant;
using Quendix::Core::Request;

std::mutex outputLock;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(outputLock);
  std::cout << line << std::endl;
}

std::vector<Request> Parse(const std::string& text) {
  std::vector<Request> requests;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    Request request;
    const std::size_t equals = part.find('=');
    request.type = part.substr(0, equals);
    const std::string amount = part.substr(equals + 1);
    const std::size_t slash = amount.find('/');
    request.amount = static_cast<unsigned int>(std::stoul(amount.substr(0, slash)));
    if (slash != std::string::npos) {
      request.allowPartial = true;
      request.atLeast = static_cast<unsigned int>(std::stoul(amount.substr(slash + 1)));
    }
    requests.push_back(request);
  }
  return requests;
}

std::string Granted(const FarmGrant& grant) {
  std::string line = "granted " + std::to_string(grant.Revision());
  for (const Request& record : grant.Records()) {
    line += " " + std::to_string(record.amount);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: farm_helper <endpoint> <namespace>\n";
    return 2;
  }
  Quendix::Core::FarmOptions options;
  std::istringstream endpoints(argv[1]);
  for (std::string endpoint; std::getline(endpoints, endpoint, ',');) {
    options.endpoints.push_back(endpoint);
  }
  options.farmNamespace = argv[2];
  options.leaseTime = std::chrono::seconds(1);
  options.requestTimeout = std::chrono::milliseconds(1000);
  // Before the budget, whose destructor may still tell an asynchronous wait.
  std::mutex grantsLock;
  std::vector<std::unique_ptr<FarmGrant>> grants;
  FarmBudget farm(options);
  std::vector<std::thread> waits;
  const auto keep = [&](std::unique_ptr<FarmGrant> grant) {
    const std::int64_t revision = grant->Revision();
    grant->OnLeaseLost([revision] { Say("lost " + std::to_string(revision)); });
    std::lock_guard<std::mutex> hold(grantsLock);
    grants.push_back(std::move(grant));
  };
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    try {
      if (command == "take") {
        std::string list;
        words >> list;
        auto grant = farm.Take(Parse(list));
        const std::string answer = Granted(*grant);
        keep(std::move(grant));
        Say(answer);
      } else if (command == "wait") {
        std::string tag;
        long milliseconds = 0;
        std::string list;
        words >> tag >> milliseconds >> list;
        waits.emplace_back([&, tag, milliseconds, requests = Parse(list)] {
          try {
            auto grant = farm.TakeFor(requests, std::chrono::milliseconds(milliseconds));
            const std::string answer = tag + " " + Granted(*grant);
            keep(std::move(grant));
            Say(answer);
          } catch (const std::exception& error) {
            Say(tag + " refused " + error.what());
          }
        });
      } else if (command == "async") {
        std::string tag;
        long milliseconds = 0;
        std::string list;
        words >> tag >> milliseconds >> list;
        farm.TakeAsync(Parse(list), std::chrono::milliseconds(milliseconds),
                       [&, tag](std::unique_ptr<FarmGrant> grant, std::size_t, std::exception_ptr refusal) {
                         if (!grant) {
                           try {
                             std::rethrow_exception(refusal);
                           } catch (const std::exception& error) {
                             Say(tag + " refused " + error.what());
                           }
                           return;
                         }
                         const std::string answer = tag + " " + Granted(*grant);
                         keep(std::move(grant));
                         Say(answer);
                       });
      } else if (command == "give") {
        std::lock_guard<std::mutex> hold(grantsLock);
        grants.clear();
        Say("given");
      } else if (command == "held") {
        std::lock_guard<std::mutex> hold(grantsLock);
        Say(std::string("held ") + (!grants.empty() && grants.back()->StillHeld() ? "yes" : "no"));
      } else {
        Say("unknown " + command);
      }
    } catch (const std::exception& error) {
      Say("refused " + std::string(error.what()));
    }
  }
  for (std::thread& wait : waits) {
    wait.join();
  }
  return 0;
}
