// RatioTable collects the results of one run of the benchmark suite and
// prints the figures that matter, each a ratio to a baseline measured in the
// same run or a count, beside its target.
//
// Use it as the display reporter; call Print once the run is over. Not
// thread-safe (the benchmark library reports from one thread).
#ifndef QUENDIX_BENCH_RATIOTABLE_H
#define QUENDIX_BENCH_RATIOTABLE_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class RatioTable : public benchmark::ConsoleReporter {
 public:
  // Shows the runs as plain text: colours would only clutter a saved log.
  RatioTable() : ConsoleReporter(OO_Tabular) {}

  // Keeps each run (the median of its repetitions, when repeated) and shows
  // it as the console reporter does.
  void ReportRuns(const std::vector<Run>& runs) override;

  // Prints the table; returns false when a target was missed or a figure is
  // missing.
  bool Print(std::ostream& out) const;

 private:
  struct Result {
    double realTime = 0;  // per iteration, in the run's time unit
    std::map<std::string, double> counters;
    bool median = false;
  };

  const Result* Find(const std::string& name) const;

  std::map<std::string, Result> m_results;  // by run name
};

}  // namespace bench

#endif  // QUENDIX_BENCH_RATIOTABLE_H
