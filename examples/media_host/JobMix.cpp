#include "JobMix.h"

#include <algorithm>
#include <random>

namespace media_host {

namespace {

// std::mt19937's output is fixed by the standard, but the distributions of
// <random> differ between standard libraries: the draws are made by hand so
// that a seed means one mix everywhere.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : m_engine(seed) {}

  // A whole number in [low, high].
  unsigned int Between(unsigned int low, unsigned int high) {
    return low + static_cast<unsigned int>(m_engine() % (high - low + 1));
  }

 private:
  std::mt19937 m_engine;
};

}  // namespace

const char* NameOf(JobKind kind) {
  switch (kind) {
    case JobKind::kExport:
      return "export";
    case JobKind::kProxy:
      return "proxy";
    case JobKind::kAnalysis:
      return "analysis";
  }
  return "?";
}

std::vector<Job> MakeJobMix(std::uint32_t seed, unsigned int count, unsigned int cpuUnits) {
  Draw draw(seed);
  std::vector<Job> jobs;
  jobs.reserve(count);
  for (unsigned int id = 1; id <= count; ++id) {
    Job job;
    job.id = id;
    const unsigned int which = draw.Between(1, 100);
    if (which <= 45) {
      job.kind = JobKind::kExport;
      job.cpuThreads = draw.Between(2, 4);
      job.length = std::chrono::milliseconds(draw.Between(150, 450));
    } else if (which <= 75) {
      job.kind = JobKind::kProxy;
      job.cpuThreads = 1;
      job.length = std::chrono::milliseconds(draw.Between(80, 250));
    } else {
      job.kind = JobKind::kAnalysis;
      const unsigned int percent = draw.Between(50, 90);
      job.cpuThreads = std::max(1u, cpuUnits * percent / 100);
      job.length = std::chrono::milliseconds(draw.Between(200, 600));
    }
    job.arrivalGap = std::chrono::milliseconds(draw.Between(0, 60));
    jobs.push_back(job);
  }
  return jobs;
}

}  // namespace media_host
