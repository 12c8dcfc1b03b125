// HostOptions: the command line of the simulated media host, parsed with
// Boost.Program_options.
//
// Plain values; ParseHostOptions is a pure function of its arguments and of
// glog's verbosity flag, whose current value (GLOG_v) is the default of --v.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_HOSTOPTIONS_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_HOSTOPTIONS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace media_host {

struct HostOptions {
  unsigned int jobs = 60;                       // jobs submitted
  unsigned int workers = 8;                     // worker threads running the granted ones
  std::uint32_t seed = 1;                       // the job mix's seed
  std::chrono::milliseconds waitTimeout{3000};  // how long a job waits in the broker's queue
  // When the host stops as Ctrl-C stops it, counted from the start; zero
  // for never.
  std::chrono::milliseconds stopAfter{0};
  int verbosity = 0;     // glog's v: 30 or more shows the library's own log lines
  bool godMode = false;  // every grant succeeds and takes nothing
  // The broker's capacities that the host sets, by kind; the others keep the
  // broker's own.
  std::map<std::string, unsigned int> capacities;
  // Whether the CPU capacity is what this process may use (ProcessCpuCount),
  // unless --capacity sets it.
  bool processCpus = false;
  bool plain = false;  // plain periodic lines even on a terminal
  bool help = false;   // print `usage` and exit
  std::string usage;   // the --help text
};

// Parses the command line. Throws std::exception with a message for the user
// (an unknown option, a value out of range).
HostOptions ParseHostOptions(int argc, const char* const* argv);

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_HOSTOPTIONS_H
