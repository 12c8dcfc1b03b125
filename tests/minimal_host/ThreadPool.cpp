/*
 * Runs tasks on one worker thread in the order added, ignoring the requested count. Pool and
 * worker share a State whose mutex guards the queue and the closing flag, which the destructor
 * sets.
 */
#include "Core/Host/ThreadPool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace Quendix {
namespace Core {

namespace {

std::atomic<unsigned long> tasksRun{0};

}  // namespace

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool closing = false;                     // guarded by mutex
  std::thread worker;
};

ThreadPool::ThreadPool(unsigned int) : m_state(std::make_shared<State>()) {
  // The worker's own pointer keeps State alive after a detach.
  m_state->worker = std::thread([state = m_state] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->wake.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
        // Reached only when closing, so tasks still queued run first.
        if (state->tasks.empty()) {
          return;
        }
        task = std::move(state->tasks.front());
        state->tasks.pop_front();
      }
      task();
      // Destroys the task's captures before it is counted.
      task = nullptr;
      ++tasksRun;
    }
  });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->closing = true;
  }
  m_state->wake.notify_one();
  // A task may destroy the pool on the worker itself, and a thread cannot join itself.
  if (m_state->worker.get_id() == std::this_thread::get_id()) {
    m_state->worker.detach();
  } else {
    m_state->worker.join();
  }
}

void ThreadPool::AddTask(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->tasks.push_back(std::move(task));
  }
  m_state->wake.notify_one();
}

unsigned long ThreadPool::TasksRun() { return tasksRun.load(); }

}  // namespace Core
}  // namespace Quendix
