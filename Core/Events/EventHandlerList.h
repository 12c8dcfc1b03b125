// EventHandlerList<T, Policy> keeps the handlers of an event source and
// posts one task per handler, through Policy, each time the source calls
// Notify. The source keeps the list to itself and hands out only its
// EventPublisher<T> base, so subscribers can subscribe but not post.
//
// Ordering: the tasks of one Notify reach the policy back to back, in the
// order of subscription; the tasks of two Notify calls never interleave.
//
// Lifetime: the list neither owns its handlers nor waits for their calls. A
// handler can still be called after Unsubscribe has returned, by a task
// posted before. The list must not be destroyed while another thread is
// inside one of its operations; its destructor destroys the policy first
// and never touches the handlers.
#ifndef QUENDIX_CORE_EVENTS_EVENTHANDLERLIST_H
#define QUENDIX_CORE_EVENTS_EVENTHANDLERLIST_H

#include <algorithm>
#include <functional>
#include <mutex>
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
    }
  }

  // Posts, for each handler registered now, a task that calls `call(handler)`
  // on a copy of `call` of its own. `call` is any copyable callable taking
  // one T*. A failure (copying, or the policy's Execute) passes to the caller;
  // the tasks already posted stay posted and the later handlers get none.
  // Thread-safe.
  template <typename Call>
  void Notify(Call call) {
    std::vector<T*> snapshot;
    {
      std::lock_guard<std::recursive_mutex> lock(m_handlersLock);
      snapshot = m_handlers;
    }
    std::lock_guard<std::recursive_mutex> lock(m_postLock);
    for (T* handler : snapshot) {
      std::function<void()> task([call, handler]() mutable { call(handler); });
      m_policy.Execute(std::move(task));
    }
  }

 private:
  std::vector<T*> m_handlers;         // guarded by m_handlersLock; no null, no repeats
  std::recursive_mutex m_handlersLock;
  std::recursive_mutex m_postLock;    // held over one Notify's posting loop
  Policy m_policy;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_EVENTS_EVENTHANDLERLIST_H
