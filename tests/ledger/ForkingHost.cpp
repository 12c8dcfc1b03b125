// A host of the ledger's fork tests (Linux): keeps its broker in a global, as
// hosts do, with its asynchronous-wait thread started, joins the ledger that
// its arguments name, and obeys the commands that its standard input brings,
// each answered with one line on its standard output (see HelperProcess.h).
//
//   forking_host <folder> <name>
//
//   take <kind> <amount>  granted | refused | unavailable <why>
//   release               releases every handle: released
//   usage                 the machine's usage (UsageText.h)
//   fork <action>         forks a child, which does <action> and answers
//                         "child ..."; then "ended <its exit status>"
//
// The child's actions, with the broker and the handles that it inherited:
//   exit     exit(127) through the static destructors, as after a failed exec
//   release  releases the handles
//   drop     drops the broker, leaving the handles
//   take     takes CPU 1 and reads the machine's usage
//   rebuild  releases and drops them, builds a broker of its own, takes CPU 1
//            and reads the machine's usage, and leaves through exit(0)
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <glog/logging.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "Core/CapacityBroker/BusyResource.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "FlushCoverage.h"
#include "UsageText.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// A child that builds a broker of its own starts threads, which the
// sanitizer refuses after a fork of a process with threads unless told.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
#endif

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::LedgerOptions;

LedgerOptions g_options;
// Made in this order, destroyed in the other: the handles first.
boost::intrusive_ptr<CapacityBroker> g_broker;
std::vector<boost::intrusive_ptr<CapacityBroker::BusyResource>> g_handles;

// The answer to a grant or a usage call; a granted handle is kept.
template <typename Call>
std::string Outcome(Call call) {
  try {
    return call();
  } catch (const Quendix::Core::LedgerUnavailable& error) {
    return std::string("unavailable ") + error.what();
  } catch (const Quendix::Core::NotEnoughResource&) {
    return "refused";
  }
}

std::string Take(const std::string& kind, unsigned int amount) {
  return Outcome([&] {
    g_handles.push_back(g_broker->Take({{kind, amount}}));
    return std::string("granted");
  });
}

std::string Usage() {
  return Outcome([] { return test_support::UsageText(g_broker->GetMachineUsage()); });
}

void Child(const std::string& action) {
  if (action == "exit") {
    std::cout << "child exiting" << std::endl;
    std::exit(127);
  }
  if (action == "release") {
    g_handles.clear();
    std::cout << "child released" << std::endl;
  } else if (action == "drop") {
    g_broker.reset();
    std::cout << "child dropped" << std::endl;
  } else if (action == "take") {
    const std::string taken = Take(IComputingResource::CPU, 1);
    std::cout << "child take " << taken << " / usage " << Usage() << std::endl;
  } else if (action == "rebuild") {
    g_handles.clear();
    g_broker.reset();
    const std::string built = Outcome([] {
      g_broker.reset(new CapacityBroker(g_options));
      return std::string("built");
    });
    std::cout << "child " << built << " take " << (g_broker != nullptr ? Take(IComputingResource::CPU, 1) : "") << " / "
              << (g_broker != nullptr ? Usage() : "") << std::endl;
    std::exit(0);
  } else {
    std::cout << "child unknown action" << std::endl;
  }
  // The end of each action alone: no destructor runs.
  test_support::FlushCoverage();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  if (argc != 3) {
    std::cerr << "usage: forking_host <folder> <name>\n";
    return 2;
  }
  g_options.folder = argv[1];
  g_options.name = argv[2];
  g_options.capacities = {{IComputingResource::CPU, 4}, {IComputingResource::NVENC, 2}};
  try {
    g_broker.reset(new CapacityBroker(g_options));
  } catch (const Quendix::Core::LedgerUnavailable& error) {
    std::cout << "unavailable " << error.what() << std::endl;
    return 3;
  }
  // One asynchronous grant, which starts the broker's timing thread, given
  // back here before any fork.
  std::promise<boost::intrusive_ptr<CapacityBroker::BusyResource>> done;
  g_broker->TakeAsync(
      {{IComputingResource::CPU, 1}}, std::chrono::seconds(10),
      [&done](CapacityBroker::Grant grant, std::exception_ptr) { done.set_value(std::move(grant.handle)); });
  done.get_future().get().reset();
  std::cout << "ready " << getpid() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "take") {
      std::string kind;
      unsigned int amount = 0;
      in >> kind >> amount;
      std::cout << Take(kind, amount) << std::endl;
    } else if (command == "release") {
      g_handles.clear();
      std::cout << "released" << std::endl;
    } else if (command == "usage") {
      std::cout << Usage() << std::endl;
    } else if (command == "fork") {
      std::string action;
      in >> action;
      std::cout.flush();
      const pid_t child = fork();
      if (child == 0) {
        // Ends with this process, should it hang.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Child(action);
      }
      int status = 0;
      waitpid(child, &status, 0);
      std::cout << "ended " << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)) << std::endl;
    } else if (command == "exit") {
      break;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  g_handles.clear();
  return 0;
}
