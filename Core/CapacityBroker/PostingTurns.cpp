#include "Core/CapacityBroker/PostingTurns.h"

#include <utility>

namespace Quendix {
namespace Core {

PostingTurns::Turn& PostingTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Turn ended(std::move(*this));
    m_turns = std::exchange(other.m_turns, nullptr);
    m_number = other.m_number;
  }
  return *this;
}

void PostingTurns::Sleep(std::uint64_t number) noexcept {
  // std::mutex::lock throws only when the system runs out of resources for
  // it. A turn never waited for would stall every later one for good, so
  // that ends the process instead (noexcept).
  std::unique_lock<std::mutex> lock(m_mutex);
  // seq_cst, as End's write of m_serving and read of m_sleepers: either End
  // sees this sleeper, or the look below sees End's turn.
  m_sleepers.fetch_add(1);
  m_ended.wait(lock, [&] { return m_serving.load() == number; });
  m_sleepers.fetch_sub(1);
}

void PostingTurns::End(std::uint64_t number) noexcept {
  WaitFor(number);
  m_serving.store(number + 1);
  if (m_sleepers.load() != 0) {
    // Taken and let go, so that a sleeper between its look and its wait
    // cannot miss the notification.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_ended.notify_all();
  }
}

}  // namespace Core
}  // namespace Quendix
