// Internal to the library: not for hosts; may change at any time.
//
// WorkerThread is one thread that runs one function: the timing thread of
// asynchronous waits, the ledger's watch threads, and the workers of the
// stand-in thread pool (whose library compiles this file in too, hidden, so
// each library has its own copy). Its owner either waits for the function to
// return or lets the thread go on alone, which a pool destroyed by one of its
// own tasks must do.
//
// On Windows the thread keeps loaded, until it ends, this library and the
// module that holds `caller` (the code that its function's tasks run): a
// host may unload them while a thread that was let go still runs tasks.
// Waiting never joins the thread itself, only the end of its function, so a
// pool destroyed while a library is being unloaded (under the loader lock)
// does not hang; at process exit, when the system has already ended the
// thread, waiting returns at once.
#ifndef QUENDIX_CORE_CAPACITYBROKER_WORKERTHREAD_H
#define QUENDIX_CORE_CAPACITYBROKER_WORKERTHREAD_H

#include <functional>
#include <memory>

namespace Quendix {
namespace Core {
namespace Internal {

class WorkerThread {
 public:
  // Starts a thread that runs `body`. `caller` is an address in the code of
  // whoever owns the pool. Throws std::system_error when no thread can start,
  // and std::bad_alloc.
  WorkerThread(std::function<void()> body, const void* caller);
  // Never moved: its owners keep it in place (a deque, a unique_ptr).
  WorkerThread(WorkerThread&&) = delete;
  WorkerThread& operator=(WorkerThread&&) = delete;
  // Must have been waited for or let go.
  ~WorkerThread();

  // Whether the calling thread is this one.
  bool IsCurrent() const;
  // Whether the system has ended the thread: on Windows at process exit,
  // before the libraries' static objects are destroyed, perhaps inside a
  // lock; elsewhere in a child forked from the process that started it,
  // where the thread never existed. Never true otherwise while a body runs.
  bool WasEnded() const;
  // Returns once `body` has returned and been destroyed, or, on Windows,
  // once the system has ended the thread without that (at process exit);
  // the thread may still be dropping its module references then. Returns
  // true then; but on Windows, when the thread has not begun `body` yet (it
  // may be waiting for the loader lock that the caller holds), it never
  // will: Wait returns false at once, and the caller does what `body` would
  // have done. Not from the thread itself, nor in a forked child (WasEnded),
  // where it would wait for ever: the owners check first.
  bool Wait();
  // Lets the thread finish `body` and end on its own.
  void LetGo();

 private:
  struct Thread;
  std::unique_ptr<Thread> m_thread;
};

}  // namespace Internal
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_WORKERTHREAD_H
