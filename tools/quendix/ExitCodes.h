// The exit codes of `quendix`, for scripts to test. A command that ran
// passes on its own status (or dies of its own signal), so these are told
// apart from a command's status only where the command does not use them.
#ifndef QUENDIX_TOOLS_QUENDIX_EXITCODES_H
#define QUENDIX_TOOLS_QUENDIX_EXITCODES_H

namespace Quendix {
namespace Tool {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 64,        // a bad command line (sysexits' EX_USAGE)
  kExitRefused = 69,      // the ledger can never grant what was asked, or was closed to it
  kExitSoftware = 70,     // an unexpected failure of this program
  kExitUnavailable = 71,  // the ledger cannot be joined or was found corrupt
  kExitTimedOut = 75,     // not granted within --timeout (try again later)
  kExitCannotRun = 126,   // the command was found but could not be started (as shells say it)
  kExitNotFound = 127,    // no such command
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_EXITCODES_H
