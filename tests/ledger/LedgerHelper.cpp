// A process of the ledger's tests: joins the ledger that its arguments name
// and obeys the commands that its standard input brings, one a line, each
// answered with one line on its standard output (see HelperProcess.h).
//
//   ledger_helper <folder> <name> <maxProcesses> <capacities> [<point> <count>]
//
// <capacities> is "CPU=4,NVENC=2,..."; with <point> (locked, between-kinds,
// reclaiming, before-unlock) the process kills itself (SIGKILL; on Windows
// TerminateProcess) the <count>th time it reaches that point inside the
// table lock, the join included.
//
// "capacity <kind> <units>" sets a kind's capacity for the whole table.
// "usage" answers with the machine's usage (UsageText.h); "fork" (Linux)
// forks a child that keeps the ledger it inherited, touches nothing and
// sleeps up to 30 s, answered with "forked <its pid>"; "fork return" forks
// one that gives back every grant it inherited and destroys the inherited
// ledger, "fork take" one that asks it for a unit, and each ends at once.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

#include <glog/logging.h>

#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "FlushCoverage.h"
#include "HelperExit.h"
#include "LedgerCalls.h"
#include "UsageText.h"

namespace {

using Quendix::Core::LedgerPoint;
using Quendix::Core::Request;

// Where and when the process kills itself, once armed.
struct Kill {
  bool armed = false;
  LedgerPoint point = LedgerPoint::kLocked;
  int countdown = 0;
} killAt;

using Ledger = Quendix::Core::MachineLedger;

bool Arm(const std::string& name, int count) {
  const std::pair<const char*, LedgerPoint> points[] = {{"locked", LedgerPoint::kLocked},
                                                        {"between-kinds", LedgerPoint::kBetweenKinds},
                                                        {"reclaiming", LedgerPoint::kReclaiming},
                                                        {"before-unlock", LedgerPoint::kBeforeUnlock}};
  for (const auto& point : points) {
    if (name == point.first) {
      killAt.point = point.second;
      killAt.countdown = count;
      killAt.armed = true;
      return true;
    }
  }
  return false;
}

// Joins the counts in the array's order, zeros included, so that a test can compare the whole
// answer: NVENC 2 and IM 1 give "0 2 1 0 0".
std::string UnitsText(const test_support::Units& units) {
  std::ostringstream out;
  for (std::size_t kind = 0; kind < units.size(); ++kind) {
    out << (kind == 0 ? "" : " ") << units[kind];
  }
  return out.str();
}

// Reads pairs from wherever the stream stands, so the caller must first take off the command and
// its own arguments. "NVENC 2 IM 1" gives two requests; reading stops at the first incomplete
// pair, which is dropped.
std::vector<Request> ReadRequests(std::istringstream& in) {
  std::vector<Request> requests;
  std::string kind;
  unsigned int amount = 0;
  while (in >> kind >> amount) {
    Request request;
    request.type = kind;
    request.amount = amount;
    requests.push_back(request);
  }
  return requests;
}

// Grants and returns of mixed kinds, `rounds` times; at most two grants held.
void Loop(Ledger& ledger, std::vector<std::vector<Request>>& held, int rounds, unsigned int seed) {
  // A seed fixes the sequence of numbers, but not the run: whether a grant succeeds depends on the
  // other processes, and that decides which later draws are made.
  std::mt19937 random(seed);
  const char* const kinds[] = {"CPU", "NVENC", "IM"};
  for (int round = 0; round < rounds; ++round) {
    // One or two requests, each kind drawn independently, so both may name the same kind.
    std::vector<Request> requests(1 + random() % 2);
    for (Request& request : requests) {
      request.type = kinds[random() % 3];
      request.amount = 1 + random() % 2;
      request.allowPartial = random() % 3 == 0;
    }
    std::vector<Request> records;
    // About one round in eight waits, for at most 2 ms; the others take what is free now or go
    // without.
    const bool granted = random() % 8 == 0
                             ? test_support::TakeWaiting(ledger, requests, records, std::chrono::milliseconds(2))
                             : test_support::TakeNow(ledger, requests, records);
    if (granted) {
      held.push_back(records);
    }
    // A third grant forces a return; with one or two held it is an even chance. The list is shared
    // with the other commands, so a grant from an earlier "take" may be the one returned.
    if (!held.empty() && (held.size() > 2 || random() % 2 == 0)) {
      const std::size_t which = random() % held.size();
      ledger.Return(held[which]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(which));
    }
  }
}

}  // namespace

// The seam of this build of the ledger (QUENDIX_LEDGER_SEAM).
void Quendix::Core::LedgerReached(LedgerPoint reached) {
  if (killAt.armed && reached == killAt.point && --killAt.countdown <= 0) {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), test_support::kKilledExitCode);
#else
    test_support::FlushCoverage();
    std::raise(SIGKILL);
#endif
  }
}

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  if (argc != 5 && argc != 7) {
    std::cerr << "usage: ledger_helper <folder> <name> <maxProcesses> <capacities> [<point> <count>]\n";
    return 2;
  }
  if (argc == 7 && !Arm(argv[5], std::atoi(argv[6]))) {
    std::cerr << "no point named " << argv[5] << "\n";
    return 2;
  }
  Quendix::Core::LedgerOptions options;
  options.folder = argv[1];
  options.name = argv[2];
  options.maxProcesses = static_cast<unsigned int>(std::atoi(argv[3]));
  Ledger::Capacities capacities{};
  std::istringstream list(argv[4]);
  for (std::string item; std::getline(list, item, ',');) {
    const std::size_t equals = item.find('=');
    capacities[test_support::KindPosition(item.substr(0, equals))] =
        static_cast<unsigned int>(std::stoul(item.substr(equals + 1)));
  }
  std::unique_ptr<Ledger> ledger;
  try {
    ledger = std::make_unique<Ledger>(options, capacities);
  } catch (const Quendix::Core::LedgerUnavailable& error) {
    std::cout << "unavailable " << error.what() << std::endl;
    return 3;
  }
  std::cout << "ready " << Quendix::Core::LedgerFile::ProcessId() << std::endl;
  std::vector<std::vector<Request>> held;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    try {
      if (command == "take") {
        std::vector<Request> records;
        const bool granted = test_support::TakeNow(*ledger, ReadRequests(in), records);
        if (granted) {
          held.push_back(records);
        }
        std::cout << (granted ? "granted " + UnitsText(test_support::Granted(records)) : "refused") << std::endl;
      } else if (command == "wait") {
        int milliseconds = 0;
        in >> milliseconds;
        std::vector<Request> records;
        const bool granted =
            test_support::TakeWaiting(*ledger, ReadRequests(in), records, std::chrono::milliseconds(milliseconds),
                                      [] { std::cout << "queued" << std::endl; });
        if (granted) {
          held.push_back(records);
        }
        std::cout << (granted ? "granted " + UnitsText(test_support::Granted(records)) : "timeout") << std::endl;
      } else if (command == "return") {
        for (const auto& records : held) {
          ledger->Return(records);
        }
        held.clear();
        std::cout << "returned" << std::endl;
      } else if (command == "arm") {
        std::string point;
        int count = 0;
        in >> point >> count;
        std::cout << (Arm(point, count) ? "armed" : "unknown point") << std::endl;
      } else if (command == "loop") {
        int rounds = 0;
        unsigned int seed = 0;
        in >> rounds >> seed;
        Loop(*ledger, held, rounds, seed);
        std::cout << "looped " << rounds << std::endl;
      } else if (command == "capacity") {
        std::string kind;
        unsigned int units = 0;
        in >> kind >> units;
        Ledger::Capacities changed{};
        changed[test_support::KindPosition(kind)] = units;
        ledger->SetCapacities(changed, 1u << test_support::KindPosition(kind));
        std::cout << "set" << std::endl;
      } else if (command == "usage") {
        std::cout << test_support::UsageText(ledger->Usage()) << std::endl;
#if defined(__linux__)
      } else if (command == "fork") {
        std::string action;
        in >> action;
        const pid_t child = fork();
        if (child == 0) {
          close(0);
          close(1);
          if (action == "return") {
            for (const auto& records : held) {
              ledger->Return(records);
            }
            ledger.reset();
            test_support::FlushCoverage();
            _exit(0);
          }
          if (action == "take") {
            std::vector<Request> records;
            try {
              test_support::TakeNow(*ledger, ReadRequests(in), records);
            } catch (const Quendix::Core::LedgerUnavailable&) {
            }
            test_support::FlushCoverage();
            _exit(0);
          }
          // Bounded: the test kills it sooner, and a test that failed
          // leaves nothing running for long.
          std::this_thread::sleep_for(std::chrono::seconds(30));
          test_support::FlushCoverage();
          _exit(0);
        }
        std::cout << "forked " << child << std::endl;
#endif
      } else if (command == "exit") {
        break;
      } else {
        std::cout << "unknown command" << std::endl;
      }
    } catch (const Quendix::Core::LedgerUnavailable& error) {
      std::cout << "unavailable " << error.what() << std::endl;
    }
  }
  for (const auto& records : held) {
    ledger->Return(records);
  }
  return 0;
}
