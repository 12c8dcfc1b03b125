// quendix: the machine's budget for every program. Runs commands and builds
// with units of a machine-wide ledger, and shows the ledger.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>
#include <glog/logging.h>

#include "Core/Version.h"
#include "ExitCodes.h"
#include "JobserverCommand.h"
#include "MetricsCommand.h"
#include "RunCommand.h"
#include "SetCommand.h"
#include "StatusCommand.h"
#include "UnitSpec.h"

int main(int argc, char** argv) {
  using namespace Quendix::Tool;
  // The library's grant lines are for hosts' logs; a command prints warnings
  // and errors only.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
  google::InitGoogleLogging(argv[0]);

  CLI::App app("Runs programs within the machine's budget of CPU threads and media-engine sessions, and shows it.",
               "quendix");
  app.require_subcommand(1);
  app.set_version_flag("--version", QUENDIX_VERSION_STRING);
  RunCommand run(app);
  StatusCommand status(app);
  JobserverCommand jobserver(app);
  SetCommand set(app);
  MetricsCommand metrics(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUsage;
  }
  try {
    if (run.Subcommand()->parsed()) {
      return run.Execute();
    }
    if (status.Subcommand()->parsed()) {
      return status.Execute();
    }
    if (jobserver.Subcommand()->parsed()) {
      return jobserver.Execute();
    }
    if (set.Subcommand()->parsed()) {
      return set.Execute();
    }
    if (metrics.Subcommand()->parsed()) {
      return metrics.Execute();
    }
  } catch (const UsageError& error) {
    std::cerr << "quendix: " << error.what() << "\nRun with --help for more information.\n";
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "quendix: " << error.what() << "\n";
    return kExitSoftware;
  }
  return kExitUsage;
}
