/*
 * Runs the command in an inner scope, so that the child object is gone and the relay no longer
 * points at it before the grant is given back.
 */
#include "GrantedCommand.h"

#include <iostream>

namespace Quendix {
namespace Tool {

int RunGrantedCommand(SignalRelay& relay, const std::vector<std::string>& argv,
                      const ChildProcess::Environment& environment, const std::vector<int>& inherited,
                      const std::string& who, std::optional<Core::CapacityBroker::Grant>& grant,
                      boost::intrusive_ptr<Core::CapacityBroker>& broker, const std::function<void()>& ended) {
  ChildEnd end;
  {
    ChildProcess child;
    relay.ForwardTo(&child);  // before it starts: a signal meanwhile is sent once it has
    try {
      child.Start(argv, environment, inherited);
    } catch (const StartError& error) {
      std::cerr << who << ": " << error.what() << "\n";
      relay.ForwardTo(nullptr);
      return error.exitCode;
    }
    end = child.Wait();
    relay.ForwardTo(nullptr);
  }
  if (ended) {
    ended();
  }
  // Both are given up before DieOf(), because death by a signal runs no destructors in this
  // process; the grant goes first, while this reference still holds the broker.
  grant.reset();
  broker.reset();
  if (end.signaled) {
    SignalRelay::DieOf(end.code);
  }
  return end.code;
}

}  // namespace Tool
}  // namespace Quendix
