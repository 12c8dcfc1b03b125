// Waiting is what `run` and `jobserver` share: asking the ledger for one of
// several lists, in order of preference, within --timeout, and turning each
// way it can fail into a message and an exit code; and how every subcommand
// joins its ledger.
//
// Plain functions; thread-safe as the broker is.
#ifndef QUENDIX_TOOLS_QUENDIX_WAITING_H
#define QUENDIX_TOOLS_QUENDIX_WAITING_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "LedgerChoice.h"
#include "SignalRelay.h"

namespace Quendix {
namespace Tool {

// A timeout in seconds as the command line gives it (negative: none).
std::chrono::nanoseconds TimeoutOf(double seconds);

// Waits for the first of `alternatives` that the ledger can grant. Returns
// the grant, or sets `exitCode` and prints why to stderr (prefixed with
// `who`). A wait cancelled by a signal ends this process by that signal,
// after the broker is gone (`broker` is reset then).
std::optional<Core::CapacityBroker::Grant> WaitForUnits(boost::intrusive_ptr<Core::CapacityBroker>& broker,
                                                        const std::vector<std::vector<Core::Request>>& alternatives,
                                                        std::chrono::nanoseconds timeout, SignalRelay& relay,
                                                        const std::string& who, int& exitCode);

// Builds the broker of `options`, or prints why not and returns null.
boost::intrusive_ptr<Core::CapacityBroker> JoinLedger(const Core::LedgerOptions& options, const std::string& who);

// For a command that only reads (status, metrics): joins `ledger` without
// reclaiming anything, into `broker`; a ledger that does not exist leaves
// `broker` null when `alone` (a farm shown by itself) allows it. False, with
// why printed, when the ledger cannot be joined or is missing.
bool JoinToRead(const LedgerChoice& ledger, bool alone, const std::string& who,
                boost::intrusive_ptr<Core::CapacityBroker>& broker);

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_WAITING_H
