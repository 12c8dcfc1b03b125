// ledger_contention: the ledger's waits across real processes, each beside
// the kernel's own cross-process mechanisms measured the same way, for
// bench/ledger to print side by side.
//
//   ledger_contention throughput <folder> ledger|sysv|posix <processes> <seconds>
//     That many processes, forked before any broker exists, share 2 units;
//     each loops "take one (waiting as long as it must), give it back" as
//     fast as it can for <seconds>. Prints the trips of all, the spread of
//     trips per process ((max / min - 1) in %) and the longest single wait.
//   ledger_contention wake <folder> ledger|ledger-async|sysv|flock kill|release <rounds>
//     Per round, process A holds the only unit and B waits for it (TakeFor,
//     TakeAsync, semop, flock); then the harness SIGKILLs A (kill) or A gives
//     the unit back (release). Prints the median and the worst time from the
//     kill, or the release, to B's grant, on CLOCK_MONOTONIC, which all
//     processes of one kernel share. A round whose waiter is not granted
//     within 3 s ends the run with "ungranted_after_ms=3000".
//
// System V semaphores are taken with SEM_UNDO and flock locks belong to the
// open file, so the kernel gives both back when their holder dies; POSIX
// named semaphores never come back from a dead holder. Linux only.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <future>
#include <iostream>
#include <memory>
#include <poll.h>
#include <random>
#include <semaphore.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <sys/file.h>
#include <sys/sem.h>
#include <sys/wait.h>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::Request;

// What a waiting call of the ledger is allowed: never reached in a run.
constexpr std::chrono::hours kLongTimeout{1};
// How long the harness lets B settle into its wait before it acts: drawn
// from this range each round, so that no periodic work of a waiter is always
// met at the same phase.
constexpr int kSettleMinMs = 20;
constexpr int kSettleMaxMs = 120;
// How long the harness waits for a reply of a child before it gives up.
constexpr int kReplyTimeoutMs = 10000;
// How long B may take to be granted before the row is given up as "not
// granted": a wait that sees nothing until its deadline would hold the run.
constexpr int kGrantTimeoutMs = 3000;

std::int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "ledger_contention: " << what << ": " << std::strerror(errno) << "\n";
  std::exit(1);
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      Fail("write to a pipe");
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Reads `size` bytes, waiting at most `timeoutMs` for each part; false at
// the end of the pipe or on timeout.
bool ReadAll(int fd, void* data, std::size_t size, int timeoutMs = kReplyTimeoutMs) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, timeoutMs);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return false;
    }
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) {
      Fail("pipe");
    }
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  int readEnd = -1;
  int writeEnd = -1;
};

Quendix::Core::LedgerOptions Options(const std::string& folder, unsigned int units) {
  Quendix::Core::LedgerOptions options;
  // One ledger for each capacity: a joiner adopts the table it finds.
  options.name = "contention-" + std::to_string(units);
  options.folder = folder;
  options.capacities = {{IComputingResource::NVENC, units}};
  return options;
}

// One unit of a shared budget, taken and given back; made in the child
// process that uses it, after the fork.
class Unit {
 public:
  virtual ~Unit() = default;
  virtual void Take() = 0;
  virtual void Give() = 0;
};

class LedgerUnit : public Unit {
 public:
  LedgerUnit(const std::string& folder, unsigned int units) : m_broker(Options(folder, units)) {}
  void Take() override { m_handle = m_broker.TakeFor(Request{IComputingResource::NVENC, 1}, kLongTimeout); }
  void Give() override { m_handle.reset(); }
  CapacityBroker& Broker() { return m_broker; }

 private:
  CapacityBroker m_broker;
  boost::intrusive_ptr<CapacityBroker::BusyResource> m_handle;
};

class SystemVUnit : public Unit {
 public:
  explicit SystemVUnit(int id) : m_id(id) {}
  void Take() override { Operate(-1); }
  void Give() override { Operate(1); }

 private:
  void Operate(short change) {
    sembuf operation{0, change, SEM_UNDO};
    while (semop(m_id, &operation, 1) != 0) {
      if (errno != EINTR) {
        Fail("semop");
      }
    }
  }
  int m_id;
};

class PosixUnit : public Unit {
 public:
  explicit PosixUnit(sem_t* semaphore) : m_semaphore(semaphore) {}
  void Take() override {
    while (sem_wait(m_semaphore) != 0) {
      if (errno != EINTR) {
        Fail("sem_wait");
      }
    }
  }
  void Give() override { sem_post(m_semaphore); }

 private:
  sem_t* m_semaphore;
};

class FlockUnit : public Unit {
 public:
  explicit FlockUnit(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (m_fd < 0) {
      Fail("open " + path);
    }
  }
  ~FlockUnit() override { close(m_fd); }
  void Take() override {
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        Fail("flock");
      }
    }
  }
  void Give() override { flock(m_fd, LOCK_UN); }

 private:
  int m_fd;
};

// The kernel's objects that the children of one run share, made by the
// harness before it forks and removed when the run is over.
struct Shared {
  Shared(const std::string& mechanism, const std::string& folder, unsigned int units)
      : mechanism(mechanism), folder(folder), units(units) {
    if (mechanism == "sysv") {
      semaphoreSet = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
      if (semaphoreSet < 0 || semctl(semaphoreSet, 0, SETVAL, static_cast<int>(units)) != 0) {
        Fail("semget");
      }
    } else if (mechanism == "posix") {
      posixName = "/ledger-contention-" + std::to_string(getpid());
      posix = sem_open(posixName.c_str(), O_CREAT | O_EXCL, 0600, units);
      if (posix == SEM_FAILED) {
        Fail("sem_open");
      }
    }
  }
  ~Shared() {
    if (semaphoreSet >= 0) {
      semctl(semaphoreSet, 0, IPC_RMID);
    }
    if (posix != SEM_FAILED) {
      sem_close(posix);
      sem_unlink(posixName.c_str());
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The unit that a child takes and gives, made in that child.
  std::unique_ptr<Unit> MakeUnit() const {
    if (mechanism == "ledger" || mechanism == "ledger-async") {
      return std::make_unique<LedgerUnit>(folder, units);
    }
    if (mechanism == "sysv") {
      return std::make_unique<SystemVUnit>(semaphoreSet);
    }
    if (mechanism == "posix") {
      return std::make_unique<PosixUnit>(posix);
    }
    return std::make_unique<FlockUnit>(folder + "/flock");
  }

  std::string mechanism;
  std::string folder;
  unsigned int units;
  int semaphoreSet = -1;
  std::string posixName;
  sem_t* posix = SEM_FAILED;
};

// Runs `body` in a child process and ends it there; returns the child's id.
template <typename Body>
pid_t Spawn(Body body) {
  const pid_t child = fork();
  if (child < 0) {
    Fail("fork");
  }
  if (child == 0) {
    int status = 0;
    try {
      body();
    } catch (const std::exception& error) {
      std::cerr << "ledger_contention: child " << getpid() << ": " << error.what() << "\n";
      status = 1;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  return child;
}

bool Reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Ms(std::int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

struct Trips {
  std::int64_t trips = 0;
  std::int64_t worstWait = 0;  // ns
};

int Throughput(const Shared& shared, int processes, double seconds) {
  Pipe ready;
  Pipe start;
  Pipe results;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    children.push_back(Spawn([&] {
      close(start.writeEnd);
      const std::unique_ptr<Unit> unit = shared.MakeUnit();
      const char joined = 'j';
      WriteAll(ready.writeEnd, &joined, 1);
      char go = 0;
      if (read(start.readEnd, &go, 1) != 0) {
        Fail("the start signal");
      }
      Trips mine;
      const std::int64_t deadline = Now() + static_cast<std::int64_t>(seconds * 1e9);
      for (std::int64_t now = Now(); now < deadline;) {
        unit->Take();
        const std::int64_t granted = Now();
        mine.worstWait = std::max(mine.worstWait, granted - now);
        unit->Give();
        ++mine.trips;
        now = Now();
      }
      WriteAll(results.writeEnd, &mine, sizeof mine);
    }));
  }
  close(start.readEnd);
  for (int i = 0; i < processes; ++i) {
    char joined = 0;
    if (!ReadAll(ready.readEnd, &joined, 1)) {
      std::cerr << "ledger_contention: a process did not get ready\n";
      return 1;
    }
  }
  close(start.writeEnd);  // every child's read of the start pipe returns now
  std::vector<Trips> all;
  for (int i = 0; i < processes; ++i) {
    Trips one;
    if (!ReadAll(results.readEnd, &one, sizeof one)) {
      std::cerr << "ledger_contention: a process gave no result\n";
      return 1;
    }
    all.push_back(one);
  }
  bool clean = true;
  for (const pid_t child : children) {
    clean = Reap(child) && clean;
  }
  if (!clean) {
    return 1;
  }
  std::int64_t total = 0;
  std::int64_t fewest = all.front().trips;
  std::int64_t most = 0;
  std::int64_t worst = 0;
  for (const Trips& one : all) {
    total += one.trips;
    fewest = std::min(fewest, one.trips);
    most = std::max(most, one.trips);
    worst = std::max(worst, one.worstWait);
  }
  const double spread = fewest > 0 ? (static_cast<double>(most) / static_cast<double>(fewest) - 1) * 100 : 1e9;
  std::printf("trips=%lld per_second=%.0f spread_pct=%.2f worst_wait_ms=%.3f\n", static_cast<long long>(total),
              static_cast<double>(total) / seconds, spread, Ms(worst));
  return 0;
}

// B's wait, to the time of its grant on CLOCK_MONOTONIC.
std::int64_t WaitForUnit(const Shared& shared, Unit& unit, int toHarness) {
  const char waiting = 'w';
  if (shared.mechanism != "ledger-async") {
    WriteAll(toHarness, &waiting, 1);
    unit.Take();
    const std::int64_t granted = Now();
    unit.Give();
    return granted;
  }
  CapacityBroker& broker = static_cast<LedgerUnit&>(unit).Broker();
  std::promise<std::int64_t> grant;
  std::future<std::int64_t> granted = grant.get_future();
  WriteAll(toHarness, &waiting, 1);
  broker.TakeAsync({Request{IComputingResource::NVENC, 1}}, kLongTimeout,
                   [&grant](CapacityBroker::Grant taken, const std::exception_ptr& refusal) {
                     const std::int64_t now = Now();
                     taken.handle.reset();
                     if (refusal) {
                       grant.set_exception(refusal);
                     } else {
                       grant.set_value(now);
                     }
                   });
  return granted.get();
}

int Wake(const Shared& shared, bool kill, int rounds) {
  std::mt19937 random(static_cast<std::mt19937::result_type>(Now()));
  std::uniform_int_distribution<int> settleMs(kSettleMinMs, kSettleMaxMs);
  std::vector<std::int64_t> delays;
  for (int round = 0; round < rounds; ++round) {
    Pipe fromA;
    Pipe toA;
    Pipe fromB;
    const pid_t a = Spawn([&] {
      close(toA.writeEnd);
      const std::unique_ptr<Unit> unit = shared.MakeUnit();
      unit->Take();
      const char held = 'h';
      WriteAll(fromA.writeEnd, &held, 1);
      char command = 0;
      if (!kill && read(toA.readEnd, &command, 1) == 1) {
        const std::int64_t released = Now();
        unit->Give();
        WriteAll(fromA.writeEnd, &released, sizeof released);
      }
      // Stays until the harness is done with the round (or kills it).
      while (read(toA.readEnd, &command, 1) > 0) {
      }
    });
    close(toA.readEnd);
    char reply = 0;
    if (!ReadAll(fromA.readEnd, &reply, 1)) {
      std::cerr << "ledger_contention: the holder did not take the unit\n";
      return 1;
    }
    const pid_t b = Spawn([&] {
      const std::unique_ptr<Unit> unit = shared.MakeUnit();
      const std::int64_t granted = WaitForUnit(shared, *unit, fromB.writeEnd);
      WriteAll(fromB.writeEnd, &granted, sizeof granted);
    });
    if (!ReadAll(fromB.readEnd, &reply, 1)) {
      std::cerr << "ledger_contention: the waiter did not start\n";
      return 1;
    }
    const timespec settle{0, settleMs(random) * 1000000L};
    nanosleep(&settle, nullptr);
    std::int64_t acted = 0;
    if (kill) {
      acted = Now();
      ::kill(a, SIGKILL);
    } else {
      const char command = 'r';
      WriteAll(toA.writeEnd, &command, 1);
      if (!ReadAll(fromA.readEnd, &acted, sizeof acted)) {
        std::cerr << "ledger_contention: the holder did not release\n";
        return 1;
      }
    }
    std::int64_t granted = 0;
    const bool answered = ReadAll(fromB.readEnd, &granted, sizeof granted, kGrantTimeoutMs);
    close(toA.writeEnd);
    if (!answered) {
      ::kill(a, SIGKILL);
      ::kill(b, SIGKILL);
      Reap(a);
      Reap(b);
      std::printf("rounds=%d ungranted_after_ms=%d\n", round + 1, kGrantTimeoutMs);
      return 0;
    }
    Reap(a);
    if (!Reap(b)) {
      return 1;
    }
    for (const int fd : {fromA.readEnd, fromA.writeEnd, fromB.readEnd, fromB.writeEnd}) {
      close(fd);
    }
    delays.push_back(granted - acted);
  }
  std::sort(delays.begin(), delays.end());
  std::printf("rounds=%d median_ms=%.3f worst_ms=%.3f\n", rounds, Ms(delays[delays.size() / 2]), Ms(delays.back()));
  return 0;
}

int Usage() {
  std::cerr << "usage: ledger_contention throughput <folder> ledger|sysv|posix <processes> <seconds>\n"
               "       ledger_contention wake <folder> ledger|ledger-async|sysv|flock kill|release <rounds>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "throughput" && (args[2] == "ledger" || args[2] == "sysv" || args[2] == "posix")) {
    const int processes = std::atoi(args[3].c_str());
    const double seconds = std::atof(args[4].c_str());
    if (processes < 1 || seconds <= 0) {
      return Usage();
    }
    const Shared shared(args[2], args[1], 2);
    return Throughput(shared, processes, seconds);
  }
  if (args.size() == 5 && args[0] == "wake" &&
      (args[2] == "ledger" || args[2] == "ledger-async" || args[2] == "sysv" || args[2] == "flock") &&
      (args[3] == "kill" || args[3] == "release")) {
    const int rounds = std::atoi(args[4].c_str());
    if (rounds < 1) {
      return Usage();
    }
    const Shared shared(args[2], args[1], 1);
    return Wake(shared, args[3] == "kill", rounds);
  }
  return Usage();
}
