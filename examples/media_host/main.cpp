// The simulated media host: the library at work on a workload like a real
// host's. Jobs arrive over time (exports, proxy renders, analyses) and ask
// the broker for encoder sessions, image-engine sessions and CPU threads; a
// job that cannot start waits in the broker's queue without a thread, and a
// few worker threads run the jobs once they are granted. A subscriber keeps
// per-kind usage, which a live display shows; at the end a summary accounts
// for every job and every unit, and the exit status is non-zero when a unit
// did not come back.
//
// Ctrl-C (or --stop-after) stops the arrivals, gives up the waits for
// capacity and drops the granted jobs not started; the summary still
// accounts for everything. Run with --help for the options.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/ProcessCpuCount.h"
#include "HostOptions.h"
#include "JobMix.h"
#include "JobQueue.h"
#include "JobRunner.h"
#include "MachineSampler.h"
#include "Summary.h"
#include "UsageDisplay.h"
#include "UsageMonitor.h"

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::TakeCancellation;

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

// The first Ctrl-C asks for an orderly end; a second one ends the process.
extern "C" void OnInterrupt(int) {
  g_interrupted = 1;
  std::signal(SIGINT, SIG_DFL);
}

// Redraws in place only on a terminal, and only while the library's log
// lines (on stderr) do not scroll the frame away.
media_host::UsageDisplay::Mode DisplayMode(const media_host::HostOptions& options) {
  const char* term = std::getenv("TERM");
  const bool terminal = isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string(term) != "dumb";
  return terminal && !options.plain && options.verbosity < 30 ? media_host::UsageDisplay::Mode::kInPlace
                                                              : media_host::UsageDisplay::Mode::kLines;
}

}  // namespace

int main(int argc, char** argv) {
  media_host::HostOptions options;
  try {
    options = media_host::ParseHostOptions(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "media_host: " << error.what() << "\nTry media_host --help.\n";
    return 2;
  }
  if (options.help) {
    std::cout << options.usage;
    return 0;
  }
  FLAGS_logtostderr = true;
  FLAGS_v = options.verbosity;
  google::InitGoogleLogging(argv[0]);
  std::signal(SIGINT, OnInterrupt);

  // Declared before the broker: a subscriber outlives it.
  std::optional<media_host::UsageMonitor> monitor;
  if (options.processCpus) {
    options.capacities.emplace(IComputingResource::CPU, Quendix::Core::ProcessCpuCount());
  }
  boost::intrusive_ptr<CapacityBroker> broker;
  try {
    if (options.ledger.empty()) {
      broker.reset(new CapacityBroker(options.capacities));
    } else {
      Quendix::Core::LedgerOptions ledger;
      ledger.name = options.ledger;
      ledger.folder = options.ledgerFolder;
      ledger.capacities = options.capacities;
      broker.reset(new CapacityBroker(ledger));
    }
  } catch (const std::invalid_argument& error) {
    std::cerr << "media_host: " << error.what() << "\n";
    return 2;
  } catch (const Quendix::Core::LedgerUnavailable& error) {
    std::cerr << "media_host: " << error.what() << "\n";
    return 2;
  }
  // In ledger mode: the machine's view now, and its peaks while the host runs.
  std::optional<media_host::MachineSampler> sampler;
  if (!options.ledger.empty()) {
    media_host::PrintMachineUsage(std::cout, broker->GetMachineUsage());
    sampler.emplace(*broker);
    sampler->Start();
  }
  if (options.godMode) {
    broker->SetGodMode();
  }
  const std::vector<media_host::Job> jobs =
      media_host::MakeJobMix(options.seed, options.jobs, broker->GetMaxResource(IComputingResource::CPU));

  media_host::RunRecord record;
  record.godMode = options.godMode;
  for (const media_host::Job& job : jobs) {
    ++record.submitted[job.kind];
  }
  std::cout << "Simulated media host: " << jobs.size() << " jobs (" << record.submitted[media_host::JobKind::kExport]
            << " exports, " << record.submitted[media_host::JobKind::kProxy] << " proxy renders, "
            << record.submitted[media_host::JobKind::kAnalysis] << " analyses), " << options.workers
            << " workers, seed " << options.seed << ", wait timeout " << options.waitTimeout.count() << " ms"
            << (options.stopAfter.count() > 0 ? ", stop after " + std::to_string(options.stopAfter.count()) + " ms"
                                              : "")
            << (options.godMode ? ", god mode" : "") << "\n\n";

  // No job runs yet, so the snapshot and the notifications to come add up.
  monitor.emplace(broker->GetUsage(), options.godMode);
  broker->GetEventPublisher().Subscribe(&*monitor);

  TakeCancellation cancellation;
  media_host::JobQueue granted;
  media_host::JobRunner runner(*broker, options.waitTimeout, cancellation, granted);
  media_host::UsageDisplay display(std::cout, *broker, *monitor, runner, options.jobs, DisplayMode(options));
  display.Start();
  std::vector<std::thread> workers;
  for (unsigned int i = 0; i < options.workers; ++i) {
    workers.emplace_back([&] {
      while (std::optional<media_host::GrantedJob> job = granted.Pop()) {
        runner.Run(std::move(*job));
      }
    });
  }

  // Jobs arrive over time, as users submit them, each asking the broker as
  // it comes. Ctrl-C, or the end of --stop-after, stops the arrivals.
  const auto started = std::chrono::steady_clock::now();
  auto stopping = [&] {
    return g_interrupted ||
           (options.stopAfter.count() > 0 && std::chrono::steady_clock::now() - started >= options.stopAfter);
  };
  // A stop ends every wait with TakeCancelled and drops the granted jobs
  // that no worker took yet; the running ones finish.
  bool stopped = false;
  auto stop = [&] {
    stopped = true;
    cancellation.Cancel();
    runner.GiveUp(granted.Discard());
  };
  unsigned int submitted = 0;
  for (const media_host::Job& job : jobs) {
    std::this_thread::sleep_for(job.arrivalGap);
    if (stopping()) {
      break;
    }
    runner.Submit(job);
    ++submitted;
  }
  if (submitted < jobs.size()) {
    stop();
  }
  // After a stop too: each given-up wait still completes, on the
  // notification thread, and must have done so before the broker goes.
  while (!runner.WaitForFinished(submitted, std::chrono::milliseconds(20))) {
    if (!stopped && stopping()) {
      stop();
    }
  }
  granted.Close();
  for (std::thread& worker : workers) {
    worker.join();
  }
  display.Stop();

  record.stats = runner.Stats();
  record.exportPaths = runner.ExportPaths();
  record.peaks = runner.Peaks();
  record.peakWaiting = runner.PeakWaiting();
  record.workers = options.workers;
  // The jobs never submitted are the last ones of the mix.
  for (std::size_t i = submitted; i < jobs.size(); ++i) {
    ++record.notStarted[jobs[i].kind];
  }
  record.brokerAtEnd = broker->GetUsage();
  if (sampler) {
    sampler->Stop();
    sampler->PrintPeaks(std::cout);
    sampler.reset();
  }
  // The broker's destructor runs the notifications still queued, so the
  // monitor has heard every one once it returns.
  broker.reset();
  record.heardAtEnd = monitor->Usage();

  const bool balanced = media_host::PrintSummary(std::cout, record);
  if (!balanced) {
    return 1;
  }
  return g_interrupted ? 130 : 0;
}
