// Tasks per second through the library's pool and through its peers, with
// one producer and with four: the plain mutex + condition variable + deque
// pool, and boost::asio::thread_pool with one thread. Every pool is handed a
// const std::function<void()>& and makes its own copy, as a host's pool does
// through its std::function interface; each task holds a two-record vector,
// which that copy copies, as a plain broker's notification task holds its
// grant's records.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Core/Host/ThreadPool.h"
#include "PlainPool.h"
#include "Workloads.h"

namespace bench {
namespace {

using Quendix::Core::Request;

// Tasks that one producer posts per iteration; the iteration ends when its
// worker has run them all.
constexpr long kBatch = 1000;

// A producer's count of its tasks that have run, alone on its cache line;
// with one worker, tasks run in order, so the last of a batch knows it.
struct alignas(64) Done {
  std::atomic<long> count{0};
};

// One per producer thread of a run.
Done g_done[64];

std::unique_ptr<Quendix::Core::ThreadPool> g_library;
std::unique_ptr<boost::asio::thread_pool> g_asio;
std::unique_ptr<PlainPool> g_plain;

void ResetDone() {
  for (Done& done : g_done) {
    done.count.store(0);
  }
}

// Posts batches through `post(task)`, which must copy the task, and waits
// for each batch to have run.
template <typename Post>
void Produce(benchmark::State& state, Post post) {
  const std::vector<Request> records = TwoRecords();
  std::atomic<long>& done = g_done[state.thread_index()].count;
  // Only the batch's last task reports, so that the tasks share no counter:
  // what is measured is the pool, not this harness.
  const std::function<void()> task = [records] { benchmark::DoNotOptimize(records.data()); };
  long posted = 0;
  for (auto _ : state) {
    posted += kBatch;
    for (long i = 1; i < kBatch; ++i) {
      post(task);
    }
    const std::function<void()> last = [records, &done, posted] {
      benchmark::DoNotOptimize(records.data());
      done.store(posted, std::memory_order_release);
    };
    post(last);
    // Yields: the worker may share this thread's CPU.
    while (done.load(std::memory_order_acquire) < posted) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void LibraryPoolThroughput(benchmark::State& state) {
  Produce(state, [](const std::function<void()>& task) { g_library->AddTask(task); });
}

void AsioPoolThroughput(benchmark::State& state) {
  Produce(state, [](const std::function<void()>& task) { boost::asio::post(*g_asio, task); });
}

void PlainPoolThroughput(benchmark::State& state) {
  Produce(state, [](const std::function<void()>& task) { g_plain->Post(task); });
}

void MakeLibrary(const benchmark::State&) {
  ResetDone();
  g_library = std::make_unique<Quendix::Core::ThreadPool>(1);
}
void DestroyLibrary(const benchmark::State&) { g_library.reset(); }
void MakeAsio(const benchmark::State&) {
  ResetDone();
  g_asio = std::make_unique<boost::asio::thread_pool>(1);
}
void DestroyAsio(const benchmark::State&) {
  g_asio->join();
  g_asio.reset();
}
void MakePlain(const benchmark::State&) {
  ResetDone();
  g_plain = std::make_unique<PlainPool>();
}
void DestroyPlain(const benchmark::State&) { g_plain.reset(); }

BENCHMARK(LibraryPoolThroughput)->Threads(1)->Threads(4)->UseRealTime()->Setup(MakeLibrary)->Teardown(DestroyLibrary);
BENCHMARK(AsioPoolThroughput)->Threads(1)->Threads(4)->UseRealTime()->Setup(MakeAsio)->Teardown(DestroyAsio);
BENCHMARK(PlainPoolThroughput)->Threads(1)->Threads(4)->UseRealTime()->Setup(MakePlain)->Teardown(DestroyPlain);

}  // namespace
}  // namespace bench
