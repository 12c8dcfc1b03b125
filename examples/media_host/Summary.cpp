/*
 * Turns a finished run's record into tables and checks its books along the way. The job table
 * compares the outcomes of each kind with the number submitted; the resource table compares the
 * broker's final count with what the subscriber heard. A mismatch is noted in a flag rather than
 * ending the printout, and the three flags together make the result. The totals row is summed
 * while the rows above it are printed.
 */
#include "Summary.h"

#include <chrono>
#include <iomanip>
#include <sstream>
#include <string>

namespace media_host {

namespace {

std::string MeanWait(const KindStats& stats) {
  if (stats.waits == 0) {
    return "-";
  }
  // The cast drops the fraction: 3 waits of 10 ms in all print as 3 ms. The test above keeps a
  // kind without waits from dividing by zero.
  const auto mean = std::chrono::duration_cast<std::chrono::milliseconds>(stats.waited / stats.waits);
  return std::to_string(mean.count()) + " ms";
}

unsigned int ValueOr0(const std::map<JobKind, unsigned int>& counts, JobKind kind) {
  const auto found = counts.find(kind);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

bool PrintSummary(std::ostream& out, const RunRecord& run) {
  bool accounted = true;

  out << "\n"
      << std::left << std::setw(10) << "Jobs" << std::right << std::setw(10) << "submitted" << std::setw(6) << "done"
      << std::setw(11) << "fallbacks" << std::setw(7) << "waits" << std::setw(11) << "mean wait" << std::setw(10)
      << "timeouts" << std::setw(9) << "refused" << std::setw(11) << "cancelled"
      << "\n";
  KindStats total;
  unsigned int totalSubmitted = 0;
  for (JobKind kind : kJobKinds) {
    const auto found = run.stats.find(kind);
    // A kind without an entry still gets its row, counted as zeros.
    const KindStats stats = found == run.stats.end() ? KindStats{} : found->second;
    const unsigned int submitted = ValueOr0(run.submitted, kind);
    // A job never started (the run was interrupted) counts as cancelled.
    const unsigned int cancelled = stats.cancelled + ValueOr0(run.notStarted, kind);
    out << std::left << std::setw(10) << NameOf(kind) << std::right << std::setw(10) << submitted << std::setw(6)
        << stats.done << std::setw(11) << (kind == JobKind::kExport ? std::to_string(stats.fallbacks) : "-")
        << std::setw(7) << stats.waits << std::setw(11) << MeanWait(stats) << std::setw(10) << stats.timeouts
        << std::setw(9) << stats.refused << std::setw(11) << cancelled << "\n";
    // Each submitted job must have ended in exactly one of these ways: of 10 submitted, 7 done, 1
    // timed out and 2 cancelled balance, while 6 done would leave one missing. Fallbacks, waits
    // and short grants stay out of the sum because they describe jobs already counted by their
    // outcome.
    if (stats.done + stats.timeouts + stats.refused + cancelled + stats.failed != submitted) {
      accounted = false;
    }
    totalSubmitted += submitted;
    // The copy carries the widened cancelled count, so the totals row agrees with the rows above
    // it.
    KindStats counted = stats;
    counted.cancelled = cancelled;
    total += counted;
  }
  out << std::left << std::setw(10) << "all" << std::right << std::setw(10) << totalSubmitted << std::setw(6)
      << total.done << std::setw(11) << total.fallbacks << std::setw(7) << total.waits << std::setw(11)
      << MeanWait(total) << std::setw(10) << total.timeouts << std::setw(9) << total.refused << std::setw(11)
      << total.cancelled << "\n";

  const auto& paths = run.exportPaths;
  out << "\nExports by encoder: NVENC " << paths[static_cast<std::size_t>(ExportPath::kNvenc)] << ", AMFENC "
      << paths[static_cast<std::size_t>(ExportPath::kAmfenc)] << ", CPU only "
      << paths[static_cast<std::size_t>(ExportPath::kCpuOnly)] << "; " << total.shortGrants
      << " exports got fewer CPU threads than asked and ran longer.\n";
  out << "Most jobs waiting at once: " << run.peakWaiting << ", in the broker's queue, holding no thread; "
      << run.workers << " worker threads ran the granted jobs.\n";
  if (total.failed > 0) {
    out << total.failed << " jobs failed with an unexpected exception (see the ERROR lines).\n";
    // Failed jobs balance in the sum per kind, so the result has to be made false here separately.
    accounted = false;
  }

  out << "\n"
      << std::left << std::setw(10) << "Resource" << std::right << std::setw(10) << "capacity" << std::setw(13)
      << "peak in use" << std::setw(13) << "units taken" << std::setw(12) << "units back" << std::setw(15)
      << "in use at end"
      << "\n";
  bool allBack = true;
  std::ostringstream overCapacity;
  for (std::size_t i = 0; i < run.heardAtEnd.size(); ++i) {
    const KindUsage& heard = run.heardAtEnd[i];
    // The lists are matched by index; where one is shorter than heardAtEnd, its value reads as 0.
    const unsigned int brokerInUse = i < run.brokerAtEnd.size() ? run.brokerAtEnd[i].inUse : 0;
    const unsigned int peak = i < run.peaks.size() ? run.peaks[i] : 0;
    out << std::left << std::setw(10) << heard.type << std::right << std::setw(10) << heard.capacity << std::setw(13)
        << peak << std::setw(13) << heard.taken << std::setw(12) << heard.given << std::setw(15) << brokerInUse << "\n";
    // Comparing taken with given catches what inUse alone can miss: had the monitor started with 2
    // units in use and heard only their return, inUse would be 0 with 0 taken and 2 given.
    if (brokerInUse != 0 || heard.inUse != 0 || heard.taken != heard.given) {
      allBack = false;
    }
    if (heard.peak > static_cast<long long>(heard.capacity)) {
      // The write position tells whether an entry came before this one and, after the loop,
      // whether there was one at all.
      overCapacity << (overCapacity.tellp() > 0 ? ", " : "") << heard.peak << " " << heard.type;
    }
  }
  // Grants and returns are heard in the order in which they happened, so the
  // sum of what the subscriber heard never passes the capacity.
  const bool heardInOrder = overCapacity.tellp() == 0;
  if (!heardInOrder) {
    out << "NOT IN ORDER: the subscriber's sum passed the capacity (" << overCapacity.str() << ").\n";
  }
  if (run.godMode) {
    out << "God mode: every grant succeeded without taking units, so none were counted.\n";
  }
  out << "\nEvery unit came back: "
      << (allBack ? "yes (the broker has none in use, and the subscriber heard every unit taken given back)"
                  : "NO (see the columns units taken, units back and in use at end)")
      << "\n";
  if (!accounted) {
    out << "Not every job is accounted for.\n";
  }
  return allBack && accounted && heardInOrder;
}

}  // namespace media_host
