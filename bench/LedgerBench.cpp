// The broker's 2-request round trip in ledger mode, uncontended (no other
// process joined), to set beside the in-process LibraryRoundTrip of the same
// run in the ratio table.
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "Workloads.h"

namespace bench {
namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::Request;

std::unique_ptr<CapacityBroker> g_ledgerBroker;
std::string g_ledgerFolder;

void MakeLedgerBroker(const benchmark::State&) {
  const char* const base = std::getenv("TMPDIR");
  g_ledgerFolder = std::string(base != nullptr ? base : "/tmp") + "/ledger-bench-XXXXXX";
  if (mkdtemp(&g_ledgerFolder[0]) == nullptr) {
    std::abort();
  }
  Quendix::Core::LedgerOptions options;
  options.name = "bench";
  options.folder = g_ledgerFolder;
  g_ledgerBroker = std::make_unique<CapacityBroker>(options);
}

void DestroyLedgerBroker(const benchmark::State&) {
  g_ledgerBroker.reset();
  unlink((g_ledgerFolder + "/bench.ledger").c_str());
  rmdir(g_ledgerFolder.c_str());
}

void LedgerRoundTrip(benchmark::State& state) {
  const std::vector<Request> requests = Requests(2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_ledgerBroker->Take(requests));
  }
}
BENCHMARK(LedgerRoundTrip)->Setup(MakeLedgerBroker)->Teardown(DestroyLedgerBroker);

}  // namespace
}  // namespace bench
