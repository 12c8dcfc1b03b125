// NotifyingFloor is the yardstick of a broker with subscribers: FloorBroker's
// grant and return, each followed by what a plain broker posts to a plain
// pool (PlainPool) for every subscriber: a task holding a copy of the
// records, which calls OnTaken or OnFreed with them.
//
// Subscribers are not owned and must outlive the floor, whose destruction
// runs the tasks still queued. A handle must not outlive its NotifyingFloor.
// Take and the handles' destruction are thread-safe.
#ifndef QUENDIX_BENCH_NOTIFYINGFLOOR_H
#define QUENDIX_BENCH_NOTIFYINGFLOOR_H

#include <memory>
#include <utility>
#include <vector>

#include "Core/CapacityBroker/ICapacityBrokerEvent.h"
#include "Core/CapacityBroker/Request.h"
#include "FloorBroker.h"
#include "PlainPool.h"

namespace bench {

class NotifyingFloor {
 public:
  using Subscriber = Quendix::Core::ICapacityBrokerEvent;

  // Gives its units back, and posts OnFreed, when destroyed.
  class Handle {
   public:
    Handle(NotifyingFloor* owner, std::unique_ptr<FloorBroker::Handle> grant)
        : m_owner(owner), m_grant(std::move(grant)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Posts while the records still live, then gives the units back: which
    // comes first makes no difference to the notification thread's work. A
    // posting that fails here ends the process.
    ~Handle() { m_owner->Post(&Subscriber::OnFreed, m_grant->Records()); }

   private:
    NotifyingFloor* const m_owner;
    const std::unique_ptr<FloorBroker::Handle> m_grant;
  };

  // `subscribers` are called in this order for every grant and return.
  explicit NotifyingFloor(std::vector<Subscriber*> subscribers) : m_subscribers(std::move(subscribers)) {}

  // FloorBroker::Take, then OnTaken posted to every subscriber after a grant.
  // Throws std::bad_alloc.
  std::unique_ptr<Handle> Take(const std::vector<Quendix::Core::Request>& requests) {
    std::unique_ptr<FloorBroker::Handle> grant = m_floor.Take(requests);
    if (!grant) {
      return nullptr;
    }
    Post(&Subscriber::OnTaken, grant->Records());
    return std::make_unique<Handle>(this, std::move(grant));
  }

 private:
  void Post(void (Subscriber::*event)(const std::vector<Quendix::Core::Request>&),
            const std::vector<Quendix::Core::Request>& records) {
    for (Subscriber* subscriber : m_subscribers) {
      // An init-capture, not a const copy: the task moves into its
      // std::function without copying the records again.
      m_pool.Post([subscriber, event, copy = records] { (subscriber->*event)(copy); });
    }
  }

  FloorBroker m_floor;
  const std::vector<Subscriber*> m_subscribers;
  // Destroyed first: runs the queued tasks while the rest still lives.
  PlainPool m_pool;
};

}  // namespace bench

#endif  // QUENDIX_BENCH_NOTIFYINGFLOOR_H
