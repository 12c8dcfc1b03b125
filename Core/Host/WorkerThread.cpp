/*
 * Runs a callable on a std::thread started in the constructor, to be ended by one Wait() or
 * LetGo().
 */
#include "Core/Host/WorkerThread.h"

#include <thread>
#include <utility>

namespace Quendix {
namespace Core {

struct WorkerThread::Thread {
  std::thread thread;
};

WorkerThread::WorkerThread(std::function<void()> body, const void*)
    : m_thread(new Thread{std::thread(std::move(body))}) {}

WorkerThread::WorkerThread(WorkerThread&&) noexcept = default;

WorkerThread::~WorkerThread() = default;

// False on every thread once Wait() or LetGo() has run, since the std::thread then holds no id.
bool WorkerThread::IsCurrent() const { return m_thread->thread.get_id() == std::this_thread::get_id(); }

// Must not run on the worker itself: a thread cannot join itself, and join() throws
// std::system_error.
void WorkerThread::Wait() { m_thread->thread.join(); }

void WorkerThread::LetGo() { m_thread->thread.detach(); }

}  // namespace Core
}  // namespace Quendix
