/*
 * Sleeps and wakes one thread: on Windows through an event and a wait time worked out from the
 * deadline, elsewhere through a condition variable that the header's template waits on.
 */
#include "Core/CapacityBroker/ThreadWake.h"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <system_error>
#endif

namespace Quendix {
namespace Core {

#if defined(_WIN32)

// Auto-reset and not signalled at first: a wake ends one sleep and is then used up.
ThreadWake::ThreadWake() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (m_event == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
  }
}

ThreadWake::~ThreadWake() { CloseHandle(m_event); }

void ThreadWake::Wake() noexcept { SetEvent(m_event); }

unsigned long ThreadWake::MillisecondsUntil(std::chrono::steady_clock::time_point until) {
  if (until == std::chrono::steady_clock::time_point::max()) {
    return INFINITE;
  }
  // Rounded up, so that the sleeper does not wake just before its deadline
  // and sleep again for nothing.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  // A passed deadline gives 0, a very distant one INFINITE - 1, since INFINITE itself would mean
  // no deadline.
  return static_cast<unsigned long>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

void ThreadWake::Sleep(unsigned long milliseconds) noexcept { WaitForSingleObject(m_event, milliseconds); }

#else

ThreadWake::ThreadWake() = default;

ThreadWake::~ThreadWake() = default;

void ThreadWake::Wake() noexcept { m_wake.notify_one(); }

#endif

}  // namespace Core
}  // namespace Quendix
