// GrantedCommand is how `run` and `jobserver` end: the command started as
// this process's child with the grant in its environment, the signals that
// the relay catches forwarded to it, the grant and the broker given up once
// it ended, and this process's end made the command's own (its exit status,
// or death by its signal).
//
// A plain function; call it from the thread that started the relay.
#ifndef QUENDIX_TOOLS_QUENDIX_GRANTEDCOMMAND_H
#define QUENDIX_TOOLS_QUENDIX_GRANTEDCOMMAND_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "SignalRelay.h"

namespace Quendix {
namespace Tool {

// Runs `argv` with `environment` (and the descriptors `inherited`) until it
// ends, then calls `ended` (if any) while the grant is still held, resets
// `grant` and then `broker`, and returns the command's exit status or dies
// of its signal. A command that cannot be started is reported on stderr
// (prefixed with `who`) and its shell-style exit code returned.
int RunGrantedCommand(SignalRelay& relay, const std::vector<std::string>& argv,
                      const ChildProcess::Environment& environment, const std::vector<int>& inherited,
                      const std::string& who, std::optional<Core::CapacityBroker::Grant>& grant,
                      boost::intrusive_ptr<Core::CapacityBroker>& broker, const std::function<void()>& ended = {});

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_GRANTEDCOMMAND_H
