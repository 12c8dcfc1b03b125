/*
 * Turns the command line into a HostOptions, throwing when an option is unknown, malformed or out
 * of range. Numbers go first into signed locals that start from the struct's defaults, and reach
 * the result only through InRange; the switches are written straight into it. Each --capacity text
 * is split by ParseCapacity, which also ends in InRange. Nothing is printed here: the help text
 * and flag are returned for the caller to act on.
 */
#include "HostOptions.h"

#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/program_options.hpp>
#include <glog/logging.h>

namespace media_host {

namespace po = boost::program_options;

namespace {

// Program_options reads "-1" into an unsigned as a huge number, so counts
// are read as signed and checked here.
unsigned int InRange(const char* option, long long value, long long low, long long high) {
  if (value < low || value > high) {
    throw std::invalid_argument(std::string("--") + option + " must be between " + std::to_string(low) + " and " +
                                std::to_string(high));
  }
  // Loses nothing, because every caller passes a low of at least 0 and a high of at most
  // 4294967295.
  return static_cast<unsigned int>(value);
}

// "KIND=N", as --capacity takes it.
std::pair<std::string, unsigned int> ParseCapacity(const std::string& text) {
  const std::size_t equals = text.find('=');
  // An empty count needs its own test: find_first_not_of finds no bad character in "CPU=", and
  // std::stoll would then throw on the empty text.
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size() ||
      text.find_first_not_of("0123456789", equals + 1) != std::string::npos) {
    throw std::invalid_argument("--capacity takes KIND=N, such as NVENC=0, not \"" + text + "\"");
  }
  // "NVENC=0" gives the pair NVENC and 0. A count of seven digits or more becomes 1000000, which
  // is above the limit of 100000, so InRange refuses it.
  const std::string count = text.substr(equals + 1);
  // More digits than any count in range has would overflow the parse.
  const long long value = count.size() > 6 ? 1000000 : std::stoll(count);
  return {text.substr(0, equals), InRange("capacity", value, 0, 100000)};
}

}  // namespace

HostOptions ParseHostOptions(int argc, const char* const* argv) {
  HostOptions options;
  // These locals must hold the defaults before the options are described, since default_value
  // copies them then.
  long long jobs = options.jobs;
  long long workers = options.workers;
  long long seed = options.seed;
  long long timeoutMs = options.waitTimeout.count();
  long long stopAfterMs = options.stopAfter.count();
  int verbosity = FLAGS_v;
  std::vector<std::string> capacities;

  po::options_description described(
      "Runs a simulated media host: jobs ask the capacity broker for encoder sessions, image-engine sessions and\n"
      "CPU threads, wait in its queue without a thread when they cannot start, and run on worker threads once\n"
      "granted; then it prints what happened.\n\n"
      "Usage: media_host [options]\n\nOptions");
  auto option = described.add_options();
  option("help,h", "print this help and exit");
  option("jobs", po::value(&jobs)->default_value(jobs), "number of jobs to submit");
  option("workers", po::value(&workers)->default_value(workers), "number of worker threads running granted jobs");
  option("seed", po::value(&seed)->default_value(seed), "random seed: the same seed gives the same job mix");
  option("wait-timeout", po::value(&timeoutMs)->default_value(timeoutMs),
         "how long, in milliseconds, a job that cannot start waits for capacity");
  option("stop-after", po::value(&stopAfterMs)->default_value(stopAfterMs),
         "stop after this many milliseconds, as Ctrl-C does: no more jobs come and the waiting ones are given up "
         "(0: run every job)");
  option("process-cpus", po::bool_switch(&options.processCpus),
         "count as CPU units the threads this process may use (affinity mask, cgroup quota), not the machine's");
  option("god-mode", po::bool_switch(&options.godMode), "switch the broker to god mode: every grant succeeds");
  option("capacity", po::value(&capacities)->composing(),
         "KIND=N: the broker's capacity of a kind (CPU, NVENC, IM, VT_HW, AMFENC), 0 for a kind the machine lacks; "
         "may be repeated");
  option("plain", po::bool_switch(&options.plain), "plain periodic lines instead of redrawn bars");
  option("v", po::value(&verbosity)->default_value(verbosity),
         "glog verbosity; 30 or more shows the library's own log lines (on stderr)");

  po::variables_map values;
  po::store(po::parse_command_line(argc, argv, described), values);
  // Only here do the bound variables receive their values, so the checks below must come after it.
  po::notify(values);

  std::ostringstream usage;
  usage << described;
  options.usage = usage.str();
  // Asking for help does not skip the range checks: "--help --workers 0" still throws.
  options.help = values.count("help") > 0;
  options.jobs = InRange("jobs", jobs, 0, 100000);
  options.workers = InRange("workers", workers, 1, 256);
  options.seed = InRange("seed", seed, 0, 4294967295LL);
  options.waitTimeout = std::chrono::milliseconds(InRange("wait-timeout", timeoutMs, 0, 3600000));
  options.stopAfter = std::chrono::milliseconds(InRange("stop-after", stopAfterMs, 0, 3600000));
  options.verbosity = verbosity;
  for (const std::string& capacity : capacities) {
    // Insert keeps an existing entry, so of "CPU=2" and then "CPU=4" the first stays; the later
    // one must still parse.
    options.capacities.insert(ParseCapacity(capacity));
  }
  return options;
}

}  // namespace media_host
