// What the plugin host (PluginHost.cpp) and its plugins share: the names and
// types of the plugins' entry points, looked up with GetProcAddress, the bound
// on every wait, and a Windows event. Windows only.
#ifndef QUENDIX_TESTS_WINDOWS_PLUGINTEST_H
#define QUENDIX_TESTS_WINDOWS_PLUGINTEST_H

#include <windows.h>

#include "Core/CapacityBroker/ICapacityBrokerEvent.h"

namespace Quendix {
namespace Core {
class CapacityBroker;
}  // namespace Core
}  // namespace Quendix

namespace plugin_test {

// Every wait of the host and of the plugins gives up after this long.
constexpr DWORD kTimeoutMs = 20000;

// ReleaseInHandlerPlugin: builds a broker, subscribes a handler of the
// plugin's own and then `hostSubscriber`, and takes and releases one unit. The
// plugin's OnFreed drops the last reference to the broker, so that the
// broker dies on its notification thread and the host's OnFreed runs after.
constexpr char kReleaseBrokerInHandler[] = "ReleaseBrokerInHandler";
using ReleaseBrokerInHandler = void (*)(Quendix::Core::ICapacityBrokerEvent* hostSubscriber);
// Whether the plugin's OnFreed held the last reference when it dropped it.
// Call once the host's OnFreed has begun.
constexpr char kDroppedLastReference[] = "DroppedLastReference";
using DroppedLastReference = bool (*)();

// StaticBrokerPlugin: keeps a broker in a static, built when the plugin
// loads. The entry point subscribes `hostSubscriber` and takes and releases
// one unit. When the plugin unloads it sets `unloading`, unless it is null,
// just before the broker is destroyed.
constexpr char kKeepBrokerInStatic[] = "KeepBrokerInStatic";
using KeepBrokerInStatic = void (*)(Quendix::Core::ICapacityBrokerEvent* hostSubscriber, HANDLE unloading);

// StaticBrokerPlugin: takes every NVENC session for good and starts an
// asynchronous wait for one more, with a deadline a minute away. Its
// completion sets `*refusedAsDestroyed` to 1 when the wait ended with
// TakeCancelled and no grant, then sets `completed`.
constexpr char kWaitInStatic[] = "WaitInStatic";
using WaitInStatic = void (*)(HANDLE completed, LONG* refusedAsDestroyed);

// StaticBrokerPlugin: starts an asynchronous wait that has to queue, so that
// the broker's timing thread runs, and serves it at once. Its completion gives
// the grant back, sets `completed` and then, unless `mayReturn` is null,
// waits for it (up to the timeout) before it returns.
constexpr char kServeWaitInStatic[] = "ServeWaitInStatic";
using ServeWaitInStatic = void (*)(HANDLE completed, HANDLE mayReturn);

// StaticBrokerPlugin: the broker kept in its static, for another plugin to
// use, and a hold on every NVENC session of it (true) or its release (false).
constexpr char kSharedBroker[] = "SharedBroker";
using SharedBroker = Quendix::Core::CapacityBroker* (*)();
constexpr char kHoldNvenc[] = "HoldNvenc";
using HoldNvenc = void (*)(bool hold);

// ClientPlugin: starts an asynchronous wait for an NVENC session of `broker`
// and cancels it. Its completion sets `completed` as its last statement; the
// completion's storage, once destroyed, sets `storageGoing` and waits for
// `storageMayGo` (up to the timeout) in the plugin's code.
constexpr char kCancelWaitAndLinger[] = "CancelWaitAndLinger";
using CancelWaitAndLinger = void (*)(Quendix::Core::CapacityBroker* broker, HANDLE completed, HANDLE storageGoing,
                                     HANDLE storageMayGo);

// ClientPlugin: starts an asynchronous wait for an NVENC session of `broker`,
// with a deadline a minute away. Its completion gives the grant back and
// sets `served` when it was granted, else `refused`.
constexpr char kWaitInClient[] = "WaitInClient";
using WaitInClient = void (*)(Quendix::Core::CapacityBroker* broker, HANDLE served, HANDLE refused);

// ClientPlugin: builds a broker of its own and starts two asynchronous waits
// that one return serves. The first completion drops the last reference to
// the broker, sets `firstRunning` and waits for `firstMayReturn` (up to the
// timeout); the second, queued behind it, sets `secondRan`.
constexpr char kReleaseBrokerInCompletion[] = "ReleaseBrokerInCompletion";
using ReleaseBrokerInCompletion = void (*)(HANDLE firstRunning, HANDLE firstMayReturn, HANDLE secondRan);

// ClientPlugin: builds a broker of its own in ledger mode, on the ledger
// `ledgerName`, kept in a static, takes every NVENC session for good and
// starts an asynchronous wait for one more, so that the ledger's watch runs.
constexpr char kWaitInLedgerMode[] = "WaitInLedgerMode";
using WaitInLedgerMode = void (*)(const char* ledgerName);

// A manual-reset event: once set it stays set. Thread-safe.
class Event {
 public:
  Event() : m_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { CloseHandle(m_handle); }

  void Set() { SetEvent(m_handle); }
  // Whether the event was set, or became set within `timeoutMs`.
  bool WaitFor(DWORD timeoutMs) const { return WaitForSingleObject(m_handle, timeoutMs) == WAIT_OBJECT_0; }
  // Owned by the event: valid while it lives.
  HANDLE Handle() const { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace plugin_test

#endif  // QUENDIX_TESTS_WINDOWS_PLUGINTEST_H
