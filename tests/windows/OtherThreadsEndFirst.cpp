// Linked into every GoogleTest program of the Windows build that uses the
// library's DLLs. Wine 8.0 now and then kills a process with SIGSEGV (exit
// code 139, after every test passed) when it exits while another of its
// threads is ending: the ending thread faults inside its own exit system
// call. A broker's threads end just after its destructor has returned,
// without being waited for (the destructor may run under the loader lock,
// which a thread's end takes), so a test program that exits right after its
// last broker is gone hit this about once in 160 runs on one CPU. So, on its
// way out, the program waits a bounded time for the library's threads, those
// that began in the core DLL, to end first. Other threads are left alone:
// GoogleTest's watcher of its thread-locals ends only with the main thread.
// Windows only.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <tlhelp32.h>
#include <vector>

namespace {

// How long the exit waits for the library's threads: a thread that outlives
// it (a broker that a test leaves alive) is left to the system's exit.
constexpr DWORD kBoundMs = 2000;

// ThreadQuerySetWin32StartAddress: the start routine that a thread began in.
constexpr ULONG kStartAddress = 9;
using QueryThread = LONG(NTAPI*)(HANDLE thread, ULONG what, void* answer, ULONG size, ULONG* written);

// The module that holds `address`, or null.
HMODULE ModuleAt(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(address), &module);
  return module;
}

class OtherThreadsEndFirst {
 public:
  OtherThreadsEndFirst() = default;
  OtherThreadsEndFirst(const OtherThreadsEndFirst&) = delete;
  OtherThreadsEndFirst& operator=(const OtherThreadsEndFirst&) = delete;

  // Destroyed by exit() after the program's later statics (its brokers among
  // them), before the system ends the threads that are left.
  ~OtherThreadsEndFirst() {
    std::vector<HANDLE> threads = LibraryThreads();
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
  // Handles to wait for the end of the library's threads with.
  static std::vector<HANDLE> LibraryThreads() {
    std::vector<HANDLE> threads;
    const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    const HMODULE core = GetModuleHandleA(QUENDIX_CORE_DLL);
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (query == nullptr || snapshot == INVALID_HANDLE_VALUE) {
      return threads;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL found = Thread32First(snapshot, &entry); found != FALSE; found = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId()) {
        const HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        void* start = nullptr;
        if (thread == nullptr) {
          continue;
        }
        const HMODULE module =
            query(thread, kStartAddress, &start, sizeof(start), nullptr) == 0 ? ModuleAt(start) : nullptr;
        if (core != nullptr && module == core) {
          threads.push_back(thread);
        } else {
          CloseHandle(thread);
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
