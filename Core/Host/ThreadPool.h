// ThreadPool runs tasks on threads of its own, the way the host's thread-pool
// library does for the event list.
//
// Promises:
//  - ThreadPool(n) starts n worker threads (1 when n is 0). With one worker,
//    tasks run one at a time, in the order in which AddTask accepted them.
//  - AddTask only queues: it never runs the task before it returns. It may be
//    called from any thread, also from inside a running task.
//  - An exception that escapes a task is caught, logged through glog at ERROR
//    severity with its what(), and the worker goes on with the next task.
//  - The destructor runs every task accepted before it began (and those that
//    such tasks add), then joins the workers: no task is dropped.
//  - The destructor may run on one of the pool's own workers (a task drops
//    the last reference to the pool's owner). It then cannot join itself:
//    it detaches the workers, which finish the queued tasks on their own and
//    exit. Those tasks must touch nothing of the pool's owner, and the
//    library must stay loaded until they are done.
//
// How it goes fast: AddTask makes one allocation (the task and its callable
// together), AddTaskIn none (the caller provides the memory), and either
// links the task into a lock-free list with one atomic operation; it wakes a
// worker only when one sleeps. A worker takes everything queued at
// once, runs it, and when it finds nothing polls for a bounded time (tens of
// microseconds) before it sleeps on a condition variable; an idle pool uses
// no CPU. After a batch of several tasks, which means that producers are
// streaming, the worker lets the next batch gather for 20 microseconds
// before it looks: each look costs the producers a transfer of the list's
// cache line, so a task may wait that long for the throughput of all.
// Tasks added through the template AddTask and AddTaskIn go back to the
// producers once run, to be destroyed by them in batches: what a producer
// allocated it then mostly frees itself, and keeps reusing memory from its
// own allocator cache instead of memory that must come over from the worker.
// Before it destroys a batch, the producer writes to each task's memory,
// with no atomic operation in between, so that the cache lines that the
// worker read come back together rather than one stall at a time. With
// several workers, the one that takes a batch runs all of it.
//
// AddTask must not be called once the destructor has begun, except from a
// task of this pool.
#ifndef QUENDIX_CORE_HOST_THREADPOOL_H
#define QUENDIX_CORE_HOST_THREADPOOL_H

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Host/HostExport.h"

namespace Quendix {
namespace Core {

class QUENDIX_HOST_EXPORT ThreadPool {
 public:
  // Starts the workers. Throws std::system_error when a thread cannot be
  // started (no worker is left running then) and std::bad_alloc.
  explicit ThreadPool(unsigned int threadCount);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Drains and joins; see the promises above.
  virtual ~ThreadPool();

  // Queues a copy of `task`, which the worker destroys as soon as it has
  // run. Throws what copying it throws, and then queues nothing.
  // Thread-safe.
  void AddTask(const std::function<void()>& task);

  // Queues any callable taking no argument, moved (or copied, from an
  // lvalue) into the task: one allocation, where a std::function would add
  // its own. The callable is destroyed after it has run, but later and not
  // on the worker: by some thread's AddTask, or by the pool's destructor.
  // Its destructor must be fine with that (the broker's tasks only give
  // back a share of memory), and then everything that it frees goes back to
  // the thread that most likely allocated it. Throws std::bad_alloc and what
  // moving or copying `task` throws, and then queues nothing. Thread-safe.
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same<std::decay_t<Callable>, std::function<void()>>::value>>
  void AddTask(Callable&& task) {
    DestroyReturned();
    Enqueue(new HeapTask<std::decay_t<Callable>>(FromCallable(), std::forward<Callable>(task)));
  }

  // The bytes, and their alignment, that AddTaskIn needs for a Callable.
  template <typename Callable>
  static constexpr std::size_t TaskSize() {
    return sizeof(RoomTask<std::decay_t<Callable>>);
  }
  template <typename Callable>
  static constexpr std::size_t TaskAlignment() {
    return alignof(RoomTask<std::decay_t<Callable>>);
  }

  // AddTask that builds the task in `room` instead of allocating it: `room`
  // holds TaskSize<Callable>() bytes aligned to TaskAlignment<Callable>()
  // and must stay valid until the task is done. The callable is destroyed
  // as AddTask's is, after it has been moved out of `room`: so it may own
  // the room. Allocates nothing; throws what moving or copying `task`
  // throws, and then queues nothing. Thread-safe.
  template <typename Callable>
  void AddTaskIn(void* room, Callable&& task) {
    static_assert(std::is_nothrow_move_constructible<std::decay_t<Callable>>::value,
                  "the callable leaves its room by a move that cannot fail");
    DestroyReturned();
    Enqueue(new (room) RoomTask<std::decay_t<Callable>>(FromCallable(), std::forward<Callable>(task)));
  }

  // Queues `task`, moved into the pool; destroyed as the copy above.
  // Thread-safe.
  void AddTask(std::function<void()>&& task);

 private:
  // One queued task. After it has run, the worker finishes it, or, when it
  // finishes later, hands it back for a producer to finish.
  class Task {
   public:
    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual void Run() = 0;
    // Whether a producer, rather than the worker, finishes the task.
    virtual bool FinishesLater() const noexcept = 0;
    // Destroys the task and gives back its memory; nothing touches it after.
    virtual void Finish() noexcept = 0;
    // Writes to memory of the task that only the pool uses, and lets the
    // callable do the same with memory that its destruction writes: a
    // producer claims the cache lines of a whole batch of tasks so, with no
    // atomic operation in between, before it finishes any. The transfers
    // from the worker's cache then overlap, instead of each stalling the
    // next atomic operation in turn.
    virtual void ClaimLines() noexcept = 0;

    Task* next = nullptr;  // the list it is queued in; owned by the pool while queued

   protected:
    ~Task() = default;
  };

  // Marks the constructors that take the callable, so that none of them
  // passes for a copy or move constructor.
  struct FromCallable {};

  template <typename Callable>
  class CallableTask : public Task {
   public:
    template <typename Argument>
    CallableTask(FromCallable, Argument&& callable) : m_callable(std::forward<Argument>(callable)) {}
    void Run() override { m_callable(); }
    void ClaimLines() noexcept override {
      next = nullptr;
      m_lastLine = 0;
      ClaimLinesOf(m_callable, 0);
    }

   protected:
    ~CallableTask() = default;

    Callable m_callable;

   private:
    template <typename Of>
    static auto ClaimLinesOf(Of& callable, int) noexcept -> decltype(callable.ClaimLines()) {
      callable.ClaimLines();
    }
    template <typename Of>
    static void ClaimLinesOf(Of&, long) noexcept {}

    // The task's last byte, with `next` near its first: writing both claims
    // a task of up to two cache lines whole.
    unsigned char m_lastLine = 0;
  };

  // A task of its own allocation.
  template <typename Callable, bool kFinishesLater = true>
  class HeapTask final : public CallableTask<Callable> {
   public:
    using CallableTask<Callable>::CallableTask;
    bool FinishesLater() const noexcept override { return kFinishesLater; }
    void Finish() noexcept override { delete this; }
  };

  // A task built in memory of its producer's.
  template <typename Callable>
  class RoomTask final : public CallableTask<Callable> {
   public:
    using CallableTask<Callable>::CallableTask;
    bool FinishesLater() const noexcept override { return true; }
    void Finish() noexcept override {
      // The callable may own the room: it dies only once the task has left.
      Callable last(std::move(this->m_callable));
      this->~RoomTask();
    }
  };

  struct Queue;

  // Destroys tasks that have run, when enough have come back: a producer
  // reuses its own memory then, warm in its allocator's cache.
  void DestroyReturned() noexcept;
  // Takes ownership of `task` and queues it; wakes a worker if all sleep.
  // Never throws.
  void Enqueue(Task* task) noexcept;

  // Shared with the workers, so that it outlives a pool destroyed by its
  // own task.
  std::shared_ptr<Queue> m_queue;
  std::vector<std::thread> m_workers;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_THREADPOOL_H
