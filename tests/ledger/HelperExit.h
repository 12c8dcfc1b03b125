// The exit code of a ledger helper that killed itself at a seam point on
// Windows, where a process has no signal to die of: what a shell reports for
// a process ended by SIGKILL.
#ifndef QUENDIX_TESTS_LEDGER_HELPEREXIT_H
#define QUENDIX_TESTS_LEDGER_HELPEREXIT_H

namespace test_support {

constexpr unsigned int kKilledExitCode = 137;

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_HELPEREXIT_H
