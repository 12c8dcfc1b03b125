// EventHandlerList<T, Policy> keeps the handlers of an event source and
// posts one task per handler, through Policy, each time the source calls
// Notify. The source keeps the list to itself and hands out only its
// EventPublisher<T> base, so subscribers can subscribe but not post.
//
// Ordering: the tasks of one Notify reach the policy back to back, in the
// order of subscription; the tasks of two Notify calls never interleave.
//
// Cost: Notify with no handler registered takes no lock and copies nothing;
// the snapshot of the handlers stays on the stack unless there are many.
// NotifyShared hands every task one shared argument instead of a copy each.
//
// Lifetime: the list neither owns its handlers nor waits for their calls. A
// handler can still be called after Unsubscribe has returned, by a task
// posted before. The list must not be destroyed while another thread is
// inside one of its operations; its destructor destroys the policy first
// and never touches the handlers.
#ifndef QUENDIX_CORE_EVENTS_EVENTHANDLERLIST_H
#define QUENDIX_CORE_EVENTS_EVENTHANDLERLIST_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Events/EventPublisher.h"

namespace Quendix {
namespace Core {

template <typename T, typename Policy>
class EventHandlerList : public virtual EventPublisher<T> {
 public:
  // Throws what constructing the policy throws.
  EventHandlerList() = default;
  EventHandlerList(const EventHandlerList&) = delete;
  EventHandlerList& operator=(const EventHandlerList&) = delete;
  ~EventHandlerList() override = default;

  // Appends `handler` unless it is null or already registered. Throws
  // std::bad_alloc and then leaves the list unchanged. Thread-safe.
  void Subscribe(T* handler) override {
    if (handler == nullptr) {
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_handlersLock);
    if (std::find(m_handlers.begin(), m_handlers.end(), handler) == m_handlers.end()) {
      m_handlers.push_back(handler);
      m_handlerCount.store(m_handlers.size(), std::memory_order_release);
    }
  }

  // Removes `handler`, keeping the others in order. Thread-safe.
  void Unsubscribe(T* handler) override {
    if (handler == nullptr) {
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_handlersLock);
    const auto found = std::find(m_handlers.begin(), m_handlers.end(), handler);
    if (found != m_handlers.end()) {
      m_handlers.erase(found);
      m_handlerCount.store(m_handlers.size(), std::memory_order_release);
    }
  }

  // Posts, for each handler registered now, a task that calls `call(handler)`
  // on a copy of `call` of its own. `call` is any copyable callable taking
  // one T*. A failure (copying, or the policy's Execute) passes to the caller;
  // the tasks already posted stay posted and the later handlers get none.
  // Thread-safe.
  template <typename Call>
  void Notify(Call call) {
    if (!HasHandlers()) {
      return;
    }
    ForEachHandler([&](T* handler, bool) {
      std::function<void()> task([call, handler]() mutable { call(handler); });
      m_policy.Execute(std::move(task));
    });
  }

  // Posts, for each handler registered now, a task that calls
  // `(handler->*operation)(*argument)`. The tasks share the argument: each
  // holds a copy of `argument`, a pointer-like handle to a value that nobody
  // changes while a task may still read it (copying the handle must not copy
  // the value); the last task gets `argument` itself when it is an rvalue.
  // With no handler, nothing is copied; a caller that checks HasHandlers
  // first spares the locks too. Failures as for Notify. Thread-safe.
  template <typename Argument, typename Shared>
  void NotifyShared(void (T::*operation)(const Argument&), Shared&& argument) {
    using Handle = std::decay_t<Shared>;
    ForEachHandler([&](T* handler, bool last) {
      Handle shared = last ? Handle(std::forward<Shared>(argument)) : argument;
      m_policy.Execute([operation, handler, shared = std::move(shared)] { (handler->*operation)(*shared); });
    });
  }

  // Runs `task` through the policy, after the tasks posted before it: a
  // task of the list's own, for no handler in particular. Failures as for
  // Notify. Thread-safe.
  void Post(std::function<void()> task) { m_policy.Execute(std::move(task)); }

  // Whether a handler is registered. A handler that Subscribe registered
  // before this call began is counted: the count is written under
  // m_handlersLock, after the handler. Thread-safe.
  bool HasHandlers() const { return m_handlerCount.load(std::memory_order_acquire) != 0; }

 private:
  // Handlers the snapshot of one Notify holds on the stack; more go to the heap.
  static constexpr std::size_t kInlineHandlers = 16;

  // Calls `post(handler, last)` for each handler of a snapshot taken
  // now, under m_postLock: also a lone task must not fall between the tasks
  // of another Notify whose snapshot held more handlers.
  template <typename Post>
  void ForEachHandler(Post post) {
    std::array<T*, kInlineHandlers> inlineSnapshot;
    std::vector<T*> heapSnapshot;
    T* const* snapshot = inlineSnapshot.data();
    std::size_t count = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(m_handlersLock);
      count = m_handlers.size();
      if (count <= kInlineHandlers) {
        std::copy(m_handlers.begin(), m_handlers.end(), inlineSnapshot.begin());
      } else {
        heapSnapshot = m_handlers;
        snapshot = heapSnapshot.data();
      }
    }
    std::lock_guard<std::recursive_mutex> lock(m_postLock);
    for (std::size_t i = 0; i < count; ++i) {
      post(snapshot[i], i + 1 == count);
    }
  }

  std::vector<T*> m_handlers;  // guarded by m_handlersLock; no null, no repeats
  // m_handlers.size(), written under m_handlersLock, read without it.
  std::atomic<std::size_t> m_handlerCount{0};
  std::recursive_mutex m_handlersLock;
  std::recursive_mutex m_postLock;  // held over one Notify's posting loop
  Policy m_policy;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_EVENTS_EVENTHANDLERLIST_H
