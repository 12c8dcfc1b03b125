// EventPublisher<T> is the subscription side of an event source: whoever
// holds it can add and remove handlers of type T, but cannot post events.
//
// Handlers are held as raw pointers and never owned. A handler must stay
// alive until no call to it can still come; see EventHandlerList.
#ifndef QUENDIX_CORE_EVENTS_EVENTPUBLISHER_H
#define QUENDIX_CORE_EVENTS_EVENTPUBLISHER_H

namespace Quendix {
namespace Core {

template <typename T>
class EventPublisher {
 public:
  // Registers `handler` once; null and repeated subscriptions are ignored.
  // Thread-safe.
  virtual void Subscribe(T* handler) = 0;
  // Removes `handler`; null and unknown handlers are ignored. Calls already
  // posted still come. Thread-safe.
  virtual void Unsubscribe(T* handler) = 0;

 protected:
  // The source owns its publisher: nobody deletes through this interface.
  virtual ~EventPublisher() = default;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_EVENTS_EVENTPUBLISHER_H
