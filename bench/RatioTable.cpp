/*
 * Gathers benchmark results while they are reported and afterwards prints them as one table of
 * figures, some judged against a target. Each reported run is stored under its run name; printing
 * looks those names up again, divides times or reads counters, and formats one row per figure. The
 * names built for lookup must therefore match the registered benchmarks' names, arguments and
 * suffixes to the letter. A result that was not recorded travels as NaN through the arithmetic and
 * ends as a "missing" cell, which fails a row that has a target. Runs have to be reported before
 * the table is printed.
 */
#include "RatioTable.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "Workloads.h"

namespace bench {
namespace {

// Characters in the table's first column.
constexpr int kFigureWidth = 84;

}  // namespace

// Still prints the usual console output, then keeps one result per run name. Results accumulate
// over calls, since the library reports benchmarks in several batches.
void RatioTable::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // A failed run stores nothing, so its figures show as missing instead of as a misleading time.
    if (run.error_occurred) {
      continue;
    }
    // Every aggregate is flagged here, but the next test drops all but the median, such as the
    // mean and the standard deviation.
    const bool median = run.run_type == Run::RT_Aggregate;
    if (median && run.aggregate_name != "median") {
      continue;
    }
    // The run name carries no aggregate suffix, so the repetitions of a benchmark and their median
    // share this entry.
    Result& result = m_results[run.run_name.str()];
    // A median, once stored, is not replaced by a single repetition, whichever is reported first.
    // Without a median, the last repetition stays.
    if (result.median && !median) {
      continue;
    }
    result.median = median;
    // This is time per iteration in the run's own time unit, so a ratio of two entries is
    // meaningful only if both benchmarks use the same unit.
    result.realTime = run.GetAdjustedRealTime();
    // Drops an earlier repetition's counters, so that time and counters come from the same run.
    result.counters.clear();
    for (const auto& counter : run.counters) {
      result.counters[counter.first] = counter.second.value;
    }
  }
}

const RatioTable::Result* RatioTable::Find(const std::string& name) const {
  const auto found = m_results.find(name);
  return found == m_results.end() ? nullptr : &found->second;
}

// Returns false as soon as one row with a target misses it or has no value; rows without a target
// do not affect the result.
bool RatioTable::Print(std::ostream& out) const {
  bool allMet = true;
  // Writes one row. An empty `met` marks a figure shown for information only, with a blank
  // verdict.
  const auto row = [&](const std::string& figure, double value, const char* target,
                       const std::function<bool(double)>& met) {
    char cell[32];
    if (std::isnan(value)) {
      std::snprintf(cell, sizeof cell, "%s", "missing");
    } else {
      std::snprintf(cell, sizeof cell, "%.2f", value);
    }
    const char* verdict = "";
    if (met) {
      // The verdict uses the unrounded value: 1.504 against a limit of 1.5 prints as 1.50 and is
      // still NOT MET.
      const bool ok = !std::isnan(value) && met(value);
      verdict = ok ? "met" : "NOT MET";
      allMet = allMet && ok;
    }
    char line[256];
    // The width is a minimum: a longer figure is not cut to the column but pushes the rest of its
    // row to the right.
    std::snprintf(line, sizeof line, "| %-*s | %9s | %-8s | %-7s |\n", kFigureWidth, figure.c_str(), cell, target,
                  verdict);
    out << line;
  };
  // NaN for an unknown name makes any quotient built from it NaN too, so callers can divide
  // without checking.
  const auto time = [&](const std::string& name) {
    const Result* result = Find(name);
    return result == nullptr ? std::nan("") : result->realTime;
  };
  const auto counter = [&](const std::string& name, const std::string& key) {
    const Result* result = Find(name);
    if (result == nullptr) {
      return std::nan("");
    }
    const auto found = result->counters.find(key);
    return found == result->counters.end() ? std::nan("") : found->second;
  };
  const auto atMost = [](double limit) { return [limit](double v) { return v <= limit; }; };
  const auto atLeast = [](double limit) { return [limit](double v) { return v >= limit; }; };
  const std::function<bool(double)> none;
  // Gives, for 2 requests and 1 subscriber, "LibraryRoundTrip/requests:2/subscribers:1".
  const auto library = [](int requests, int subscribers) {
    return "LibraryRoundTrip/requests:" + std::to_string(requests) + "/subscribers:" + std::to_string(subscribers);
  };
  const auto floor = [](int requests) { return "FloorRoundTrip/requests:" + std::to_string(requests); };

  const std::string figureHeading = "figure";
  out << "\n| " << figureHeading << std::string(kFigureWidth - figureHeading.size(), ' ')
      << " |     value | target   |         |\n"
      << "|" << std::string(kFigureWidth + 2, '-') << "|-----------|----------|---------|\n";
  for (int subscribers : {0, 1, 4}) {
    for (int requests : {1, 2, 5}) {
      const std::string figure = "round trip, " + std::to_string(requests) + " request(s), " +
                                 std::to_string(subscribers) + " subscriber(s): time / floor";
      // With 300 for the library and 50 for the floor the row shows 6.00, which meets the limit of
      // 10 in the one combination that has a target.
      const double ratio = time(library(requests, subscribers)) / time(floor(requests));
      if (requests == 2 && subscribers == 1) {
        row(figure, ratio, "<= 10", atMost(10));
      } else {
        row(figure, ratio, "", none);
      }
    }
  }
  // What posting to a pool costs a plain broker: the yardstick of the rows
  // with subscribers.
  for (int subscribers : {1, 4}) {
    const std::string notifying = "NotifyingFloorRoundTrip/subscribers:" + std::to_string(subscribers);
    const std::string prefix = "round trip, 2 request(s), " + std::to_string(subscribers) + " subscriber(s): ";
    // This row and the next split the ratio to the bare floor: 4.00 here and 1.50 there multiply
    // to 6.00.
    row(prefix + "notifying floor's time / floor", time(notifying) / time(floor(2)), "", none);
    row(prefix + "time / notifying floor", time(library(2, subscribers)) / time(notifying), "", none);
  }
  // The target's figure: the same round trip in blocks alternating with
  // the floor's, which the machine's noise sways far less than the above.
  row("round trip, 2 request(s), 0 subscriber(s), paired blocks: time / floor", counter("PairedRoundTrip", "ratio"),
      "<= 1.5", atMost(1.5));
  // The machine-wide ledger's price, uncontended: the same list and return
  // in ledger mode. Its system calls per round trip are counted by
  // bench/syscalls.
  row("ledger round trip, 2 request(s), 0 subscriber(s): time / in-process round trip",
      time("LedgerRoundTrip") / time(library(2, 0)), "<= 20", atMost(20));
  row("Take of one Request / Take of a list of one",
      time("LibraryRoundTripOneRequest/requests:1/subscribers:0") / time(library(1, 0)), "", none);
  row("Take of one Request / Take of a list of one, paired blocks", counter("PairedOneRequest", "ratio"), "<= 1.1",
      atMost(1.1));
  const std::vector<int> threadCounts = ThreadCounts();
  for (int threads : threadCounts) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    const double ratio = time("LibraryThreadedRoundTrip" + suffix) / time("FloorThreadedRoundTrip" + suffix);
    const std::string figure = "threaded round trip, " + std::to_string(threads) + " thread(s): time / floor";
    // Only the last thread count is held to the target.
    if (threads == threadCounts.back()) {
      row(figure, ratio, "<= 1.5", atMost(1.5));
    } else {
      row(figure, ratio, "", none);
    }
  }
  for (int producers : {1, 4}) {
    const std::string suffix = "/real_time/threads:" + std::to_string(producers);
    // Hides the name-building lambda `library` within this loop.
    const double library = time("LibraryPoolThroughput" + suffix);
    const std::string prefix =
        "pool throughput, " + std::to_string(producers) + " producer(s), const std::function&: library / ";
    // Throughput is the inverse of time, so the peer's time goes on top: 200 for the peer and 100
    // for the library give 2.00, and higher is better.
    row(prefix + "plain pool", time("PlainPoolThroughput" + suffix) / library, producers == 1 ? ">= 1" : "",
        producers == 1 ? atLeast(1) : none);
    row(prefix + "asio thread_pool(1)", time("AsioPoolThroughput" + suffix) / library, "", none);
  }
  for (int subscribers : {0, 1, 4}) {
    const std::string figure =
        "heap allocations per 2-request round trip, " + std::to_string(subscribers) + " subscriber(s)";
    const double allocations = counter(library(2, subscribers), "allocs");
    if (subscribers == 0) {
      row(figure, allocations, "<= 2", atMost(2));
    } else if (subscribers == 1) {
      row(figure, allocations, "<= 4", atMost(4));
    } else {
      row(figure, allocations, "", none);
    }
  }
  // The limit is zero on the unrounded count, so even a rare allocation that prints as 0.00 fails.
  row("  of them under the broker's lock, 0 subscribers", counter(library(2, 0), "allocs_locked"), "0", atMost(0));
  row("heap allocations per 2-request round trip, floor", counter(floor(2), "allocs"), "", none);
  for (int subscribers : {1, 4}) {
    row("heap allocations per 2-request round trip, notifying floor, " + std::to_string(subscribers) + " subscriber(s)",
        counter("NotifyingFloorRoundTrip/subscribers:" + std::to_string(subscribers), "allocs"), "", none);
  }
  for (const char* pause : {"0", "1000"}) {
    const std::string name = std::string("NotificationDelay/pause_us:") + pause + "/iterations:1/repeats:1/real_time";
    const std::string gap = pause[0] == '0' ? "back to back" : "1 ms apart";
    row("notification delay, grants " + gap + ", median (us)", counter(name, "median_us"), "", none);
    row("notification delay, grants " + gap + ", 99th percentile (us)", counter(name, "p99_us"), "", none);
  }
  for (int subscribers : {1, 3}) {
    // Unlike the delay benchmark's name, this one has no "repeats" part, because its registration
    // sets no repetitions.
    const std::string name =
        "NotificationCpuPerJob/subscribers:" + std::to_string(subscribers) + "/iterations:1/real_time";
    const std::string prefix =
        "notification thread CPU per job, 1 job/ms, " + std::to_string(subscribers) + " subscriber(s): ";
    row(prefix + "library (us)", counter(name, "library_us"), "", none);
    row(prefix + "floor (us)", counter(name, "floor_us"), "", none);
    row(prefix + "library / floor", counter(name, "ratio"), subscribers == 1 ? "<= 1" : "",
        subscribers == 1 ? atMost(1) : none);
    row(prefix + "library's wake-ups", counter(name, "library_wakes"), "", none);
    row(prefix + "floor's wake-ups", counter(name, "floor_wakes"), "", none);
  }
  // The bound is strict, unlike atMost: exactly 1 ms fails.
  row("notification thread CPU over one idle second (ms)",
      counter("IdleNotificationThreadCpu/iterations:1/repeats:1/real_time", "cpu_ms"), "< 1",
      [](double v) { return v < 1; });
  // Long queues of asynchronous waits, each beside the same broker with few
  // or none.
  for (const char* waits : {"1000", "100000"}) {
    row(std::string("round trip of a kind no wait asks for, ") + waits + " waits pending: time / none pending",
        counter(std::string("RoundTripPastPendingWaits/waits:") + waits, "ratio"), "<= 1.5", atMost(1.5));
  }
  // Work proportional to the queue's length would give a ratio near 100000 / 10 = 10000, so a
  // limit of 2 demands a cost almost independent of it.
  row("return that serves the head of 100000 waits on its kind: time / of 10 waits",
      time("ServeHeadOfQueue/waits:100000/manual_time") / time("ServeHeadOfQueue/waits:10/manual_time"), "<= 2",
      atMost(2));
  const std::string heap = "HeapPerPendingWait/iterations:1/repeats:1";
  row("heap bytes held per pending wait, 100000 waits (malloc's usable sizes)", counter(heap, "held_bytes"), "<= 256",
      atMost(256));
  row("  operator new's sizes asked per pending wait", counter(heap, "asked_bytes"), "", none);
  row("  heap allocations per pending wait", counter(heap, "allocs"), "", none);
  row("GetUsage, 100000 waits pending: time / none pending", counter("UsageWithPendingWaits/waits:100000", "ratio"), "",
      none);
  out << (allMet ? "\nEvery target met.\n" : "\nSome targets NOT met.\n")
      << "The round trip's instructions (target: at most 1.5 times the floor's) are counted by bench/count,\n"
      << "the ledger round trip's system calls (target: at most 4) by bench/syscalls,\n"
      << "the ledger's waits across processes, beside the kernel's mechanisms, by bench/ledger.\n";
  return allMet;
}

}  // namespace bench
