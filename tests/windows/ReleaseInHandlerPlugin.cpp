// A plugin that drops its last reference to the broker inside its own
// OnFreed, while the host's OnFreed is still queued behind it. The host
// unloads the plugin, and with it the library, before its OnFreed returns.
#include <windows.h>

#include <atomic>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "PluginTest.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::Request;

// The broker's first subscriber: holds a reference to the broker and drops
// it in OnFreed, once the entry point has dropped its own.
class LastReferenceHolder : public ICapacityBrokerEvent {
 public:
  // Before the broker posts anything.
  void Keep(boost::intrusive_ptr<CapacityBroker> broker) { m_broker = std::move(broker); }
  // The entry point has dropped its reference.
  void CallerLetGo() { m_callerLetGo.Set(); }
  bool DroppedLast() const { return m_droppedLast; }

  void OnTaken(const std::vector<Request>&) override {}
  void OnFreed(const std::vector<Request>&) override {
    m_droppedLast = m_callerLetGo.WaitFor(plugin_test::kTimeoutMs) && m_broker->GetRefCount() == 1;
    m_broker.reset();
  }

 private:
  // Written by Keep before the broker posts, then only by OnFreed.
  boost::intrusive_ptr<CapacityBroker> m_broker;
  plugin_test::Event m_callerLetGo;
  std::atomic<bool> m_droppedLast{false};
};

LastReferenceHolder holder;

}  // namespace

extern "C" __declspec(dllexport) void ReleaseBrokerInHandler(ICapacityBrokerEvent* hostSubscriber) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  holder.Keep(broker);
  broker->GetEventPublisher().Subscribe(&holder);
  broker->GetEventPublisher().Subscribe(hostSubscriber);
  // The handle dies at once: OnTaken and then OnFreed go to both subscribers.
  broker->Take(Request{Quendix::Core::IComputingResource::NVENC, 1});
  broker.reset();
  holder.CallerLetGo();
}

extern "C" __declspec(dllexport) bool DroppedLastReference() { return holder.DroppedLast(); }
