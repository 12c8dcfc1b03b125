#include "Core/CapacityBroker/WorkerThread.h"

#include <memory>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <array>
#include <atomic>
#include <system_error>
#else
#include <thread>
#include <unistd.h>
#endif

namespace Quendix {
namespace Core {
namespace Internal {

#ifdef _WIN32

// The thread is a native one, from CreateThread, because it ends with
// FreeLibraryAndExitThread: the call that drops its last reference to this
// library must not return into it, and a std::thread returns into its start
// routine and destroys its state there. _beginthreadex would gain nothing:
// its cleanup runs when the function returns, which this one never does. The
// C runtime's per-thread data is freed all the same: MinGW-w64 (and MSVC's
// /MD) link the runtime as a DLL (msvcrt.dll, ucrtbase.dll), which frees it
// when the thread detaches from that DLL, however the thread ends.
namespace {

// Closes the handle that it owns.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(nullptr); }

  HANDLE Get() const noexcept { return m_handle; }
  // Closes the handle owned before, and takes `handle`.
  void Reset(HANDLE handle) noexcept {
    if (m_handle != nullptr) {
      CloseHandle(m_handle);
    }
    m_handle = handle;
  }

 private:
  HANDLE m_handle = nullptr;
};

// A new reference to the module whose image holds `address`, or null when
// no module does.
HMODULE ReferenceModuleAt(const void* address) noexcept {
  HMODULE module = nullptr;
  if (address == nullptr ||
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module) == 0) {
    return nullptr;
  }
  return module;
}

// Drops a reference that ReferenceModuleAt took.
void ReleaseModule(HMODULE module) noexcept {
  if (module != nullptr) {
    FreeLibrary(module);
  }
}

[[noreturn]] void ThrowSystemError(DWORD error, const char* what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// Whether the body runs: the thread and Wait race to settle it once, from
// kNotBegun. A thread that has not begun yet may be waiting for the loader
// lock (a new thread runs the DLLs' attach code under it first), which a
// Wait inside FreeLibrary holds: such a Wait takes the body from it.
enum : int { kNotBegun, kBegun, kTakenBack };

// What the thread owns from its start: handed to it by the constructor.
struct Launch {
  std::function<void()> body;
  std::shared_ptr<std::atomic<int>> begun;
  OwnedHandle bodyDone;         // the thread's own handle to the event that it sets
  HMODULE ownModule = nullptr;  // references that the thread drops as it ends
  HMODULE callerModule = nullptr;
};

// An escaping exception ends the process, as on a std::thread.
void RunBody(std::function<void()>& body) noexcept {
  body();
  // Destroyed before the event is set: once Wait returns, nothing of the
  // body is left on this thread.
  body = nullptr;
}

DWORD WINAPI RunWorker(void* parameter) {
  HMODULE ownModule = nullptr;
  HMODULE callerModule = nullptr;
  {
    const std::unique_ptr<Launch> launch(static_cast<Launch*>(parameter));
    int notBegun = kNotBegun;
    if (launch->begun->compare_exchange_strong(notBegun, kBegun)) {
      RunBody(launch->body);
    }
    ownModule = launch->ownModule;
    callerModule = launch->callerModule;
    // Before the references go: FreeLibrary waits for the loader lock, which
    // the waiter may hold.
    SetEvent(launch->bodyDone.Get());
  }
  ReleaseModule(callerModule);
  if (ownModule != nullptr) {
    FreeLibraryAndExitThread(ownModule, 0);
  }
  return 0;
}

}  // namespace

struct WorkerThread::Thread {
  OwnedHandle thread;
  DWORD id = 0;
  OwnedHandle bodyDone;
  std::shared_ptr<std::atomic<int>> begun = std::make_shared<std::atomic<int>>(kNotBegun);
};

WorkerThread::WorkerThread(std::function<void()> body, const void* caller) : m_thread(new Thread) {
  std::unique_ptr<Launch> launch(new Launch);
  launch->body = std::move(body);
  launch->begun = m_thread->begun;
  m_thread->bodyDone.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_thread->bodyDone.Get() == nullptr) {
    ThrowSystemError(GetLastError(), "CreateEvent");
  }
  HANDLE threadsEvent = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), m_thread->bodyDone.Get(), GetCurrentProcess(), &threadsEvent, 0, FALSE,
                      DUPLICATE_SAME_ACCESS) == 0) {
    ThrowSystemError(GetLastError(), "DuplicateHandle");
  }
  launch->bodyDone.Reset(threadsEvent);
  // Taken before the thread starts: the caller's module may be unloaded as
  // soon as this constructor has returned.
  launch->ownModule = ReferenceModuleAt(reinterpret_cast<const void*>(&RunWorker));
  launch->callerModule = ReferenceModuleAt(caller);
  const HANDLE thread = CreateThread(nullptr, 0, RunWorker, launch.get(), 0, &m_thread->id);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    ReleaseModule(launch->callerModule);
    ReleaseModule(launch->ownModule);
    ThrowSystemError(error, "CreateThread");
  }
  // The thread owns it now.
  static_cast<void>(launch.release());
  m_thread->thread.Reset(thread);
}

WorkerThread::~WorkerThread() = default;

bool WorkerThread::IsCurrent() const { return GetCurrentThreadId() == m_thread->id; }

bool WorkerThread::WasEnded() const { return WaitForSingleObject(m_thread->thread.Get(), 0) == WAIT_OBJECT_0; }

bool WorkerThread::Wait() {
  int notBegun = kNotBegun;
  if (m_thread->begun->compare_exchange_strong(notBegun, kTakenBack)) {
    return false;
  }
  // At process exit the system has ended the thread before the body could
  // return; the thread's own end is signalled then.
  const std::array<HANDLE, 2> ends{m_thread->bodyDone.Get(), m_thread->thread.Get()};
  WaitForMultipleObjects(static_cast<DWORD>(ends.size()), ends.data(), FALSE, INFINITE);
  return true;
}

// The thread ends on its own; its handles close with this object.
void WorkerThread::LetGo() {}

#else

struct WorkerThread::Thread {
  std::thread thread;
  // The process that started it: a child forked from it has no such thread.
  pid_t process;
};

WorkerThread::WorkerThread(std::function<void()> body, const void*)
    : m_thread(new Thread{std::thread(std::move(body)), getpid()}) {}

WorkerThread::~WorkerThread() = default;

bool WorkerThread::IsCurrent() const { return m_thread->thread.get_id() == std::this_thread::get_id(); }

bool WorkerThread::WasEnded() const { return getpid() != m_thread->process; }

bool WorkerThread::Wait() {
  m_thread->thread.join();
  return true;
}

void WorkerThread::LetGo() { m_thread->thread.detach(); }

#endif

}  // namespace Internal
}  // namespace Core
}  // namespace Quendix
