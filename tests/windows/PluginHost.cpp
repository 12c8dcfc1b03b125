// A host program that links none of the library: it loads a plugin DLL that
// uses the broker at run time, as a Windows host loads its plugins, and checks
// what happens when it unloads the plugin (and with it the library) or exits
// while the broker's notification thread still runs.
//
//   windows_plugin_host <case> <plugin DLL> <core DLL> <host DLL> [<client DLL>]
//
// A case with a client DLL loads it after the plugin, and the client uses the
// broker that the plugin keeps. The DLLs are named as the loader knows them. The program prints what its
// case checks and each check that passed; it exits 0 when every check
// passed, and prints FAIL and exits 1 at the first that did not.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Core/CapacityBroker/ICapacityBrokerEvent.h"
#include "PluginTest.h"

namespace {

using plugin_test::Event;
using plugin_test::kTimeoutMs;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::Request;

struct Dlls {
  const char* plugin;
  const char* core;
  const char* host;
  const char* client;  // null when the case has none
};

// Ends the process at once: a notification thread may be blocked, or about
// to run unloaded code, and an orderly exit would wait for it or crash.
[[noreturn]] void Fail(const char* what) {
  std::printf("FAIL: %s\n", what);
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 1);
  // Not reached; TerminateProcess is not declared noreturn.
  std::abort();
}

void Check(bool passed, const char* what) {
  if (!passed) {
    Fail(what);
  }
  std::printf("ok: %s\n", what);
}

bool Loaded(const char* dll) { return GetModuleHandleA(dll) != nullptr; }

HMODULE LoadPlugin(const Dlls& dlls) {
  // Else unloading the plugin would not unload the library, and the cases
  // would check nothing.
  Check(!Loaded(dlls.core) && !Loaded(dlls.host), "the host program has not loaded the library itself");
  const HMODULE plugin = LoadLibraryA(dlls.plugin);
  if (plugin == nullptr) {
    std::printf("LoadLibrary(%s) failed with error %lu\n", dlls.plugin, GetLastError());
    Fail("the plugin loads");
  }
  std::printf("ok: loaded %s\n", dlls.plugin);
  return plugin;
}

HMODULE LoadClient(const Dlls& dlls) {
  Check(dlls.client != nullptr, "the case names a client DLL");
  const HMODULE client = LoadLibraryA(dlls.client);
  if (client == nullptr) {
    std::printf("LoadLibrary(%s) failed with error %lu\n", dlls.client, GetLastError());
    Fail("the client loads");
  }
  std::printf("ok: loaded %s\n", dlls.client);
  return client;
}

template <typename Entry>
Entry FindEntry(HMODULE plugin, const char* name) {
  const FARPROC found = GetProcAddress(plugin, name);
  if (found == nullptr) {
    std::printf("GetProcAddress(%s) failed with error %lu\n", name, GetLastError());
    Fail("the plugin exports its entry point");
  }
  // Through void (*)(), which casts to and from every function type.
  return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(found));
}

// A handle to the calling thread that stays valid after it ends, for
// another thread to wait for that end. Owned by the caller.
HANDLE CurrentThread() {
  HANDLE thread = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                  SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0);
  return thread;
}

// Whether `thread` ends within the timeout with exit code 0, as the
// notification thread does when it ends on its own, not by a crash. Closes
// the handle.
bool EndsCleanly(HANDLE thread) {
  DWORD exitCode = 1;
  const bool ended = WaitForSingleObject(thread, kTimeoutMs) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &exitCode);
  CloseHandle(thread);
  return ended && exitCode == 0;
}

// Whether `holds` becomes true within the timeout. For what no handle can be
// waited on for, such as a library's leaving the process: it looks again
// every few milliseconds.
template <typename Condition>
bool WaitUntil(Condition holds) {
  const ULONGLONG giveUp = GetTickCount64() + kTimeoutMs;
  while (!holds()) {
    if (GetTickCount64() >= giveUp) {
      return false;
    }
    Sleep(5);
  }
  return true;
}

// Subscribed after the plugin's own handler, so its OnFreed runs once the
// broker is gone; it returns, into the library's code, only after the host
// has unloaded the plugin.
class UnloadAwaitingSubscriber : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>&) override {}
  void OnFreed(const std::vector<Request>&) override {
    notificationThread = CurrentThread();
    freeing.Set();
    sawUnload = unloaded.WaitFor(kTimeoutMs);
  }

  HANDLE notificationThread = nullptr;  // written before `freeing` is set
  Event freeing;
  Event unloaded;
  std::atomic<bool> sawUnload{false};
};

void UnloadAfterReleaseInHandler(const Dlls& dlls) {
  UnloadAwaitingSubscriber subscriber;
  const HMODULE plugin = LoadPlugin(dlls);
  const auto droppedLast = FindEntry<plugin_test::DroppedLastReference>(plugin, plugin_test::kDroppedLastReference);
  FindEntry<plugin_test::ReleaseBrokerInHandler>(plugin, plugin_test::kReleaseBrokerInHandler)(&subscriber);
  Check(subscriber.freeing.WaitFor(kTimeoutMs), "the host's OnFreed runs, queued behind the plugin's");
  Check(droppedLast(), "the plugin's OnFreed dropped the last reference to the broker");
  Check(FreeLibrary(plugin) != 0, "FreeLibrary of the plugin returns, while the host's OnFreed still runs");
  Check(Loaded(dlls.core) && Loaded(dlls.host), "the library stays loaded: its notification thread has not ended");
  subscriber.unloaded.Set();
  Check(EndsCleanly(subscriber.notificationThread),
        "the notification thread ends on its own, with exit code 0, once the host's OnFreed has returned into the "
        "library");
  Check(subscriber.sawUnload, "the host's OnFreed returned after the unload, not at its timeout");
  Check(!Loaded(dlls.core) && !Loaded(dlls.host), "the library left the process with the notification thread");
}

// Its OnTaken runs until the plugin's unload has begun: a notification in
// flight when the broker's destructor starts, with OnFreed queued behind it.
class SlowSubscriber : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>&) override {
    notificationThread = CurrentThread();
    taking.Set();
    sawUnload = unloading.WaitFor(kTimeoutMs);
  }
  void OnFreed(const std::vector<Request>&) override { freed.Set(); }

  HANDLE notificationThread = nullptr;  // written before `taking` is set
  Event taking;
  Event unloading;
  Event freed;
  std::atomic<bool> sawUnload{false};
};

DWORD WINAPI UnloadPlugin(void* plugin) { return FreeLibrary(static_cast<HMODULE>(plugin)) != 0 ? 0 : 1; }

void UnloadWithStaticBroker(const Dlls& dlls) {
  SlowSubscriber subscriber;
  const HMODULE plugin = LoadPlugin(dlls);
  FindEntry<plugin_test::KeepBrokerInStatic>(plugin, plugin_test::kKeepBrokerInStatic)(&subscriber,
                                                                                       subscriber.unloading.Handle());
  Check(subscriber.taking.WaitFor(kTimeoutMs), "the host's OnTaken runs");
  const HANDLE unloader = CreateThread(nullptr, 0, UnloadPlugin, plugin, 0, nullptr);
  Check(unloader != nullptr, "a thread to call FreeLibrary of the plugin starts");
  Check(WaitForSingleObject(unloader, kTimeoutMs) == WAIT_OBJECT_0,
        "FreeLibrary of the plugin returns within the timeout: the broker's destructor, under the loader lock, "
        "waits for its notifications but not for its thread's end");
  DWORD unloaded = 1;
  Check(GetExitCodeThread(unloader, &unloaded) != 0 && unloaded == 0, "FreeLibrary of the plugin succeeded");
  CloseHandle(unloader);
  Check(subscriber.sawUnload, "OnTaken was still running when the plugin's unload began");
  Check(subscriber.freed.WaitFor(0), "the OnFreed queued behind it ran before FreeLibrary returned");
  Check(EndsCleanly(subscriber.notificationThread),
        "the notification thread ends on its own, with exit code 0, once the loader lock is free");
  Check(!Loaded(dlls.core) && !Loaded(dlls.host), "the library left the process with the notification thread");
}

void UnloadWithPendingWait(const Dlls& dlls) {
  Event completed;
  LONG refusedAsDestroyed = 0;
  const HMODULE plugin = LoadPlugin(dlls);
  FindEntry<plugin_test::WaitInStatic>(plugin, plugin_test::kWaitInStatic)(completed.Handle(), &refusedAsDestroyed);
  Check(!completed.WaitFor(0), "the wait is pending before the unload");
  const HANDLE unloader = CreateThread(nullptr, 0, UnloadPlugin, plugin, 0, nullptr);
  Check(unloader != nullptr, "a thread to call FreeLibrary of the plugin starts");
  Check(WaitForSingleObject(unloader, kTimeoutMs) == WAIT_OBJECT_0,
        "FreeLibrary of the plugin returns within the timeout: the broker's destructor, under the loader lock, "
        "stops its timing thread without waiting for the thread's end");
  CloseHandle(unloader);
  Check(completed.WaitFor(0), "the pending wait completed before FreeLibrary returned");
  Check(refusedAsDestroyed == 1, "it completed with TakeCancelled and no grant");
  Check(WaitUntil([&] { return !Loaded(dlls.core) && !Loaded(dlls.host); }),
        "the library leaves the process once its threads have ended");
}

// ntdll's hold of the loader lock, as the loader takes it: while one thread
// holds it, no other thread of the process can begin, since a thread runs the
// DLLs' attach code under it before its start routine.
using LockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

struct LoadAndFree {
  const Dlls* dlls;
  bool freed = false;
};

// Loads the plugin and frees it again inside one hold of the loader lock, so
// that the broker's notification thread, made by the plugin's load, has not
// begun when the unload destroys the broker.
DWORD WINAPI LoadAndFreeUnderLoaderLock(void* parameter) {
  auto& run = *static_cast<LoadAndFree*>(parameter);
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto lock =
      reinterpret_cast<LockLoaderLock>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
  const auto unlock =
      reinterpret_cast<UnlockLoaderLock>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
  ULONG_PTR cookie = 0;
  Check(lock != nullptr && unlock != nullptr && lock(0, nullptr, &cookie) == 0, "the loader lock is taken");
  const HMODULE plugin = LoadPlugin(*run.dlls);
  run.freed = FreeLibrary(plugin) != 0;
  unlock(0, cookie);
  return 0;
}

void UnloadBeforeItsThreadBegins(const Dlls& dlls) {
  LoadAndFree run{&dlls};
  const HANDLE runner = CreateThread(nullptr, 0, LoadAndFreeUnderLoaderLock, &run, 0, nullptr);
  Check(runner != nullptr, "a thread to load and free the plugin starts");
  Check(WaitForSingleObject(runner, kTimeoutMs) == WAIT_OBJECT_0,
        "FreeLibrary of the plugin returns within the timeout: the broker's destructor, under the loader lock, "
        "waits for no notification thread that has not begun");
  CloseHandle(runner);
  Check(run.freed, "FreeLibrary of the plugin succeeded");
  Check(WaitUntil([&] { return !Loaded(dlls.core) && !Loaded(dlls.host); }),
        "the library leaves the process once its thread has begun and ended");
}

void ExitWithStaticBroker(const Dlls& dlls) {
  // Never destroyed: the static destructors of the program run before the
  // system ends the notification thread, which is still inside OnTaken. Its
  // OnTaken blocks for the timeout, holding none of the library's locks:
  // were the thread ended while it held one, the exit would wait for that
  // lock rather than for the thread.
  SlowSubscriber* const subscriber = new SlowSubscriber;
  const HMODULE plugin = LoadPlugin(dlls);
  FindEntry<plugin_test::KeepBrokerInStatic>(plugin, plugin_test::kKeepBrokerInStatic)(subscriber, nullptr);
  Check(subscriber->taking.WaitFor(kTimeoutMs), "the host's OnTaken runs");
  std::printf("returning from main while OnTaken runs and OnFreed is queued\n");
}

// The exits below return from main with the plugin loaded, after a wait
// started the broker's timing thread; the system ends both of the broker's
// threads before the plugin's static broker is destroyed. What they share
// is never destroyed: the threads may still refer to it.

void ExitWithPendingWait(const Dlls& dlls) {
  Event* const completed = new Event;
  LONG* const refusedAsDestroyed = new LONG(0);
  const HMODULE plugin = LoadPlugin(dlls);
  FindEntry<plugin_test::WaitInStatic>(plugin, plugin_test::kWaitInStatic)(completed->Handle(), refusedAsDestroyed);
  Check(!completed->WaitFor(0), "the wait is pending");
  std::printf("returning from main while the wait is pending\n");
}

void ExitAfterServedWait(const Dlls& dlls) {
  Event* const completed = new Event;
  const HMODULE plugin = LoadPlugin(dlls);
  FindEntry<plugin_test::ServeWaitInStatic>(plugin, plugin_test::kServeWaitInStatic)(completed->Handle(), nullptr);
  Check(completed->WaitFor(kTimeoutMs), "the queued wait was served and completed");
  std::printf("returning from main with nothing pending and the timing thread running\n");
}

void ExitWithCompletionRunning(const Dlls& dlls) {
  Event* const completed = new Event;
  Event* const never = new Event;
  const HMODULE plugin = LoadPlugin(dlls);
  FindEntry<plugin_test::ServeWaitInStatic>(plugin, plugin_test::kServeWaitInStatic)(completed->Handle(),
                                                                                     never->Handle());
  Check(completed->WaitFor(kTimeoutMs), "the queued wait was served and its completion runs");
  std::printf("returning from main while the completion runs\n");
}

void ExitWithPendingWaitInLedgerMode(const Dlls& dlls) {
  const HMODULE plugin = LoadPlugin(dlls);
  const std::string ledger = "exit-" + std::to_string(GetCurrentProcessId());
  FindEntry<plugin_test::WaitInLedgerMode>(plugin, plugin_test::kWaitInLedgerMode)(ledger.c_str());
  std::printf("returning from main while a wait is pending in ledger mode\n");
}

// The plugin with the broker, loaded first, and a client that uses it.
struct BrokerAndClient {
  HMODULE plugin;
  HMODULE client;
  Quendix::Core::CapacityBroker* broker;
  plugin_test::HoldNvenc holdNvenc;
};

BrokerAndClient LoadBrokerAndClient(const Dlls& dlls) {
  BrokerAndClient loaded{};
  loaded.plugin = LoadPlugin(dlls);
  loaded.client = LoadClient(dlls);
  loaded.broker = FindEntry<plugin_test::SharedBroker>(loaded.plugin, plugin_test::kSharedBroker)();
  loaded.holdNvenc = FindEntry<plugin_test::HoldNvenc>(loaded.plugin, plugin_test::kHoldNvenc);
  return loaded;
}

// Once the client is gone: unloads the broker's plugin, and the library with it.
void UnloadBrokerPlugin(const Dlls& dlls, const BrokerAndClient& loaded) {
  loaded.holdNvenc(false);
  Check(FreeLibrary(loaded.plugin) != 0, "FreeLibrary of the broker's plugin returns");
  Check(WaitUntil([&] { return !Loaded(dlls.core) && !Loaded(dlls.host); }),
        "the library leaves the process once its threads have ended");
}

void UnloadClientAfterCompletion(const Dlls& dlls) {
  const BrokerAndClient loaded = LoadBrokerAndClient(dlls);
  Event completed;
  Event storageGoing;
  Event storageMayGo;
  loaded.holdNvenc(true);
  FindEntry<plugin_test::CancelWaitAndLinger>(loaded.client, plugin_test::kCancelWaitAndLinger)(
      loaded.broker, completed.Handle(), storageGoing.Handle(), storageMayGo.Handle());
  Check(completed.WaitFor(kTimeoutMs), "the cancelled wait's completion ran its last statement");
  Check(FreeLibrary(loaded.client) != 0, "FreeLibrary of the client returns");
  Check(storageGoing.WaitFor(kTimeoutMs), "the completion's storage is destroyed, in the client's code");
  Check(Loaded(dlls.client), "the client stays loaded while its completion's storage lives");
  storageMayGo.Set();
  Check(WaitUntil([&] { return !Loaded(dlls.client); }), "the client leaves once its completion's storage is gone");
  UnloadBrokerPlugin(dlls, loaded);
}

void UnloadClientWithPendingWait(const Dlls& dlls) {
  const BrokerAndClient loaded = LoadBrokerAndClient(dlls);
  Event served;
  Event refused;
  loaded.holdNvenc(true);
  FindEntry<plugin_test::WaitInClient>(loaded.client, plugin_test::kWaitInClient)(loaded.broker, served.Handle(),
                                                                                  refused.Handle());
  Check(FreeLibrary(loaded.client) != 0, "FreeLibrary of the client returns while its wait is pending");
  Check(!served.WaitFor(0) && !refused.WaitFor(0), "the wait is still pending");
  Check(Loaded(dlls.client), "the client stays loaded while its wait is pending");
  loaded.holdNvenc(false);
  Check(served.WaitFor(kTimeoutMs), "the wait is served, and its completion runs in the client's code");
  Check(WaitUntil([&] { return !Loaded(dlls.client); }), "the client leaves once its completion's storage is gone");
  UnloadBrokerPlugin(dlls, loaded);
}

void UnloadAfterReleaseInCompletion(const Dlls& dlls) {
  Event firstRunning;
  Event firstMayReturn;
  Event secondRan;
  const HMODULE plugin = LoadPlugin(dlls);
  FindEntry<plugin_test::ReleaseBrokerInCompletion>(plugin, plugin_test::kReleaseBrokerInCompletion)(
      firstRunning.Handle(), firstMayReturn.Handle(), secondRan.Handle());
  Check(firstRunning.WaitFor(kTimeoutMs), "the first completion dropped the last reference to the broker");
  Check(FreeLibrary(plugin) != 0, "FreeLibrary of the plugin returns");
  Check(Loaded(dlls.plugin), "the plugin stays loaded: its completions have not all run");
  firstMayReturn.Set();
  Check(secondRan.WaitFor(kTimeoutMs), "the second completion runs, in the plugin's code, after the unload");
  Check(WaitUntil([&] { return !Loaded(dlls.plugin) && !Loaded(dlls.core) && !Loaded(dlls.host); }),
        "the plugin and the library leave the process once the completions are gone");
}

struct Case {
  const char* name;
  const char* checks;
  void (*run)(const Dlls&);
};

const Case kCases[] = {
    {"unload-after-release-in-handler",
     "a broker released in its own OnFreed, then its plugin unloaded while another OnFreed still runs: the "
     "library stays loaded until that OnFreed returns into it, the process goes on, and the notification thread "
     "ends and lets the library go",
     UnloadAfterReleaseInHandler},
    {"unload-with-static-broker",
     "a broker kept in a static of a plugin, destroyed by FreeLibrary of the plugin under the loader lock with a "
     "notification running and another queued: FreeLibrary returns, both notifications run, and the notification "
     "thread ends and lets the library go",
     UnloadWithStaticBroker},
    {"unload-with-pending-wait",
     "a broker kept in a static of a plugin, destroyed by FreeLibrary of the plugin under the loader lock while an "
     "asynchronous wait with a deadline is pending: FreeLibrary returns, the wait completes with a refusal before "
     "it does, and the library's threads end and let it go",
     UnloadWithPendingWait},
    {"unload-before-its-thread-begins",
     "a broker kept in a static of a plugin, destroyed by FreeLibrary of the plugin in the same hold of the "
     "loader lock as its load, so that its notification thread has not begun: FreeLibrary returns, and the "
     "library leaves the process once that thread has begun and ended",
     UnloadBeforeItsThreadBegins},
    {"exit-with-static-broker",
     "a broker kept in a static of a plugin, destroyed at process exit after the system has ended its "
     "notification thread in the middle of a handler: the process exits",
     ExitWithStaticBroker},
    {"exit-with-pending-wait",
     "a broker kept in a static of a plugin, destroyed at process exit with an asynchronous wait pending: the "
     "process exits",
     ExitWithPendingWait},
    {"exit-after-served-wait",
     "a broker kept in a static of a plugin, destroyed at process exit after a wait that queued was served (its "
     "timing thread runs, nothing is pending): the process exits",
     ExitAfterServedWait},
    {"exit-with-completion-running",
     "a broker kept in a static of a plugin, destroyed at process exit after the system has ended its "
     "notification thread in the middle of a completion: the process exits",
     ExitWithCompletionRunning},
    {"exit-with-pending-wait-in-ledger-mode",
     "a broker in ledger mode kept in a static of a plugin, destroyed at process exit with an asynchronous wait "
     "pending, so that the ledger's watch runs: the process exits",
     ExitWithPendingWaitInLedgerMode},
    {"unload-client-after-completion",
     "a client plugin unloaded once its cancelled wait's completion has run its last statement, while the "
     "completion's storage is still being destroyed in the client's code: the client stays loaded until that "
     "is done, then leaves",
     UnloadClientAfterCompletion},
    {"unload-client-with-pending-wait",
     "a client plugin unloaded while its asynchronous wait is pending: the client stays loaded, the wait is "
     "served and completes in its code, then the client leaves",
     UnloadClientWithPendingWait},
    {"unload-after-release-in-completion",
     "a broker dropped in its own completion, with another completion of its plugin queued, and the plugin "
     "unloaded at once: the plugin stays loaded until the queued completion has run, then leaves with the "
     "library",
     UnloadAfterReleaseInCompletion},
};

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered: a failure ends the process without flushing.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 5 || argc == 6) {
    for (const Case& test : kCases) {
      if (std::strcmp(argv[1], test.name) == 0) {
        std::printf("checks: %s\n", test.checks);
        try {
          test.run(Dlls{argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr});
        } catch (const std::exception& error) {
          std::printf("exception: %s\n", error.what());
          Fail("the case runs without an exception");
        }
        std::printf("ok: every check of %s passed; exiting with code 0\n", test.name);
        return 0;
      }
    }
  }
  std::printf("usage: windows_plugin_host <case> <plugin DLL> <core DLL> <host DLL> [<client DLL>]; cases:");
  for (const Case& test : kCases) {
    std::printf(" %s", test.name);
  }
  std::printf("\n");
  return 1;
}
