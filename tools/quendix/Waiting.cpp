/*
 * Joins a ledger and waits for units on behalf of the subcommands, turning the expected failures
 * into a line on stderr and a null, false or empty result. WaitForUnits first sets apart requests
 * that this process's limits rule out, which would be pointless to wait for, then blocks in the
 * broker until a grant, the timeout or a cancellation through the relay. Exceptions not named in
 * the handlers pass through to the caller. Joining briefly changes glog's process-wide log level.
 */
#include "Waiting.h"

#include <algorithm>
#include <iostream>

#include <glog/logging.h>

#include "ExitCodes.h"
#include "UnitSpec.h"

namespace Quendix {
namespace Tool {

namespace {

// The first request of `list` that exceeds what this process may ever hold,
// or null.
const Core::Request* NeverMet(Core::CapacityBroker& broker, const std::vector<Core::Request>& list) {
  for (const Core::Request& request : list) {
    // A partial request is possible if its floor fits, counting a floor of 0 as 1. With a limit of
    // 4, "CPU=2..8" passes, but a plain "CPU=8" is returned.
    const unsigned int least = request.allowPartial ? std::max(request.atLeast, 1u) : request.amount;
    if (least > broker.GetMaxResource(request.type)) {
      return &request;
    }
  }
  return nullptr;
}

}  // namespace

std::chrono::nanoseconds TimeoutOf(double seconds) {
  if (seconds < 0) {
    return std::chrono::nanoseconds::max();
  }
  const std::chrono::duration<double> exact(seconds);
  // A century is about 3.15e18 ns, within the 9.22e18 that 64-bit nanoseconds hold. Longer
  // timeouts become no limit before the cast could overflow.
  if (exact >= std::chrono::hours(24 * 365 * 100)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(exact);
}

boost::intrusive_ptr<Core::CapacityBroker> JoinLedger(const Core::LedgerOptions& options, const std::string& who) {
  // A command that names no capacities takes the ledger's as they are: the
  // library's warning that they differ from the defaults says nothing then.
  const int level = FLAGS_minloglevel;
  if (options.capacities.empty()) {
    FLAGS_minloglevel = google::GLOG_ERROR;
  }
  // Puts the level back on each way out, including an exception that neither handler below
  // catches.
  struct Restore {
    int level;
    ~Restore() { FLAGS_minloglevel = level; }
  } restore{level};
  try {
    return boost::intrusive_ptr<Core::CapacityBroker>(new Core::CapacityBroker(options));
  } catch (const Core::LedgerUnavailable& error) {
    std::cerr << who << ": " << error.what() << "\n";
  } catch (const std::invalid_argument& error) {
    std::cerr << who << ": " << error.what() << "\n";
  }
  return nullptr;
}

bool JoinToRead(const LedgerChoice& ledger, bool alone, const std::string& who,
                boost::intrusive_ptr<Core::CapacityBroker>& broker) {
  Core::LedgerOptions options = ledger.Options();
  options.reclaimAtJoin = false;  // it only reads
  if (ledger.Exists()) {
    broker = JoinLedger(options, who);
    return broker != nullptr;
  }
  if (!alone) {
    std::cerr << who << ": no ledger named " << options.name << " (no process has used it)\n";
  }
  // True here comes with broker untouched, so a caller that passes alone must still test it for
  // null.
  return alone;
}

std::optional<Core::CapacityBroker::Grant> WaitForUnits(boost::intrusive_ptr<Core::CapacityBroker>& broker,
                                                        const std::vector<std::vector<Core::Request>>& alternatives,
                                                        std::chrono::nanoseconds timeout, SignalRelay& relay,
                                                        const std::string& who, int& exitCode) {
  // Keeps the first unmeetable request over the lists, for the message. One list without such a
  // request is enough to go on and wait. There must be at least one list, since never is read when
  // none is possible.
  const Core::Request* never = nullptr;
  bool anyPossible = false;
  for (const std::vector<Core::Request>& list : alternatives) {
    const Core::Request* request = NeverMet(*broker, list);
    never = never != nullptr ? never : request;
    anyPossible = anyPossible || request == nullptr;
  }
  if (!anyPossible) {
    try {
      // Asked all the same, so that the ledger counts the refusal.
      broker->TakeFirst(alternatives);
    } catch (const std::exception&) {
    }
    std::cerr << who << ": the ledger can never grant " << never->type << "="
              << (never->allowPartial ? std::max(never->atLeast, 1u) : never->amount) << ": this process may hold "
              << broker->GetMaxResource(never->type) << "\n";
    exitCode = kExitRefused;
    return std::nullopt;
  }
  try {
    Core::CapacityBroker::Grant grant = broker->TakeFirstFor(alternatives, timeout, &relay.Cancellation());
    // A signal can arrive after the units were granted but before the caller acts on them. DieOf
    // ends the process without unwinding the stack, so the grant and then the broker are released
    // by hand first.
    if (const int signal = relay.Received(); signal != 0) {
      // Granted as the signal came: the command is not started.
      grant.handle.reset();
      broker.reset();
      SignalRelay::DieOf(signal);
    }
    return grant;
  } catch (const Core::TakeCancelled& cancelled) {
    // A cancellation with no signal recorded is reported as a refusal instead of ending the
    // process.
    if (const int signal = relay.Received(); signal != 0) {
      broker.reset();
      SignalRelay::DieOf(signal);
    }
    std::cerr << who << ": " << cancelled.what() << "\n";
    exitCode = kExitRefused;
  } catch (const Core::NotEnoughResource& refusal) {
    std::cerr << who << ": not granted within the timeout: " << refusal.what() << "\n";
    exitCode = kExitTimedOut;
  } catch (const Core::LedgerUnavailable& error) {
    std::cerr << who << ": " << error.what() << "\n";
    exitCode = kExitUnavailable;
  }
  return std::nullopt;
}

}  // namespace Tool
}  // namespace Quendix
