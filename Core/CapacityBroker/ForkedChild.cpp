#include "Core/CapacityBroker/ForkedChild.h"

#include <mutex>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace Quendix {
namespace Core {

std::atomic<std::uint32_t> ForkedChild::s_generation{0};
ForkedChild::Heir* ForkedChild::s_first = nullptr;

#if defined(__linux__)

namespace {

// Taken by a Hold, and by fork() itself around the copy: a child is copied
// with it free and the list whole.
std::mutex& Watched() {
  static std::mutex watched;
  return watched;
}

}  // namespace

void ForkedChild::Start() noexcept {
  // Once per process, before any Heir is watched; a child inherits them.
  static const bool handlers = [] {
    return pthread_atfork([] { Watched().lock(); }, [] { Watched().unlock(); }, &ForkedChild::InChild) == 0;
  }();
  static_cast<void>(handlers);
}

ForkedChild::Hold::Hold() {
  Start();
  Watched().lock();
}

ForkedChild::Hold::~Hold() { Watched().unlock(); }

void ForkedChild::Watch(Heir& heir) noexcept {
  heir.m_next = s_first;
  s_first = &heir;
}

void ForkedChild::Forget(Heir& heir) noexcept {
  for (Heir** link = &s_first; *link != nullptr; link = &(*link)->m_next) {
    if (*link == &heir) {
      *link = heir.m_next;
      heir.m_next = nullptr;
      return;
    }
  }
}

void ForkedChild::InChild() noexcept {
  s_generation.fetch_add(1, std::memory_order_relaxed);
  for (Heir* heir = s_first; heir != nullptr; heir = heir->m_next) {
    heir->LetGoInChild();
  }
  // What the child's own objects open from now on is theirs to watch.
  s_first = nullptr;
  Watched().unlock();
}

#else

void ForkedChild::Start() noexcept {}
ForkedChild::Hold::Hold() {}
ForkedChild::Hold::~Hold() {}
void ForkedChild::Watch(Heir&) noexcept {}
void ForkedChild::Forget(Heir&) noexcept {}
void ForkedChild::InChild() noexcept {}

#endif

}  // namespace Core
}  // namespace Quendix
