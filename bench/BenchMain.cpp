// Runs the benchmarks, then prints the table of ratios of this run. Exits
// with 0 even when a target is missed: the smoke run asserts no timing.
#include <iostream>

#include <benchmark/benchmark.h>

#include "RatioTable.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::RatioTable table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  table.Print(std::cout);
  return 0;
}
