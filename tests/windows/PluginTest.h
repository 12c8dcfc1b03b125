// What the plugin host (PluginHost.cpp) and its plugins share: the names and
// types of the plugins' entry points, looked up with GetProcAddress, the bound
// on every wait, and a Windows event. Windows only.
#ifndef QUENDIX_TESTS_WINDOWS_PLUGINTEST_H
#define QUENDIX_TESTS_WINDOWS_PLUGINTEST_H

#include <windows.h>

#include "Core/CapacityBroker/ICapacityBrokerEvent.h"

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
