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

void PostingTurns::Turn::Wait() noexcept {
  if (m_turns != nullptr) {
    m_turns->WaitFor(m_number);
  }
}

void PostingTurns::WaitFor(std::uint64_t number) noexcept {
  // std::mutex::lock throws only when the system runs out of resources for
  // it. A turn never waited for would stall every later one for good, so
  // that ends the process instead (noexcept).
  std::unique_lock<std::mutex> lock(m_mutex);
  m_ended.wait(lock, [&] { return m_serving == number; });
}

void PostingTurns::End(std::uint64_t number) noexcept {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended.wait(lock, [&] { return m_serving == number; });
    m_serving = number + 1;
  }
  m_ended.notify_all();
}

}  // namespace Core
}  // namespace Quendix
