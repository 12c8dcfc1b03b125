// Linked into every GoogleTest program of the Windows build. Wine 8.0 now and
// then kills a process with SIGSEGV (exit code 139, after every test passed)
// when it exits while another of its threads is ending: the ending thread
// faults inside its own exit system call. A broker's threads end just after
// its destructor has returned, without being waited for (the destructor may
// run under the loader lock, which a thread's end takes), so a test program
// that exits right after its last broker is gone hit this about once in 200
// runs on one CPU. So, on its way out, the program waits a bounded time for
// its other threads to end first. Windows only.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// How long the exit waits for the other threads: a thread that outlives it
// (a test may leave one waiting for good) is left to the system's exit.
constexpr DWORD kBoundMs = 2000;

class OtherThreadsEndFirst {
 public:
  OtherThreadsEndFirst() = default;
  OtherThreadsEndFirst(const OtherThreadsEndFirst&) = delete;
  OtherThreadsEndFirst& operator=(const OtherThreadsEndFirst&) = delete;

  // Destroyed by exit() after the program's later statics (its brokers among
  // them), before the system ends the threads that are left.
  ~OtherThreadsEndFirst() {
    std::vector<HANDLE> threads = OtherThreads();
    // Waited for a group at a time: one wait takes at most
    // MAXIMUM_WAIT_OBJECTS handles.
    const DWORD giveUp = GetTickCount() + kBoundMs;
    for (std::size_t first = 0; first < threads.size(); first += MAXIMUM_WAIT_OBJECTS) {
      const DWORD left = giveUp - GetTickCount();
      if (static_cast<LONG>(left) <= 0) {
        break;
      }
      const std::size_t count = std::min<std::size_t>(threads.size() - first, MAXIMUM_WAIT_OBJECTS);
      WaitForMultipleObjects(static_cast<DWORD>(count), &threads[first], TRUE, left);
    }
    for (const HANDLE thread : threads) {
      CloseHandle(thread);
    }
  }

 private:
  // Handles to wait for the end of every other thread of the process with.
  static std::vector<HANDLE> OtherThreads() {
    std::vector<HANDLE> threads;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
      return threads;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL found = Thread32First(snapshot, &entry); found != FALSE; found = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId()) {
        if (const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID)) {
          threads.push_back(thread);
        }
      }
    }
    CloseHandle(snapshot);
    return threads;
  }
};

// Made before main, so destroyed after every static made once main has begun,
// such as a function's static broker.
const OtherThreadsEndFirst kOtherThreadsEndFirst;

}  // namespace
