// A plugin that keeps a broker in a static, built when the plugin loads and
// destroyed when it unloads (inside FreeLibrary, under the loader lock) or
// at process exit, while the broker's notification thread (and, with a wait
// pending, its timing thread) still runs.
#include <windows.h>

#include <chrono>
#include <exception>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "PluginTest.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::Request;

struct KeptBroker {
  // Runs before the broker member is destroyed: a handler still running then
  // hears that the unload has begun.
  ~KeptBroker() {
    if (unloading != nullptr) {
      SetEvent(unloading);
    }
  }

  boost::intrusive_ptr<CapacityBroker> broker{new CapacityBroker};
  HANDLE unloading = nullptr;  // not owned
};

KeptBroker kept;
// The NVENC sessions that HoldNvenc holds; changed only by it.
boost::intrusive_ptr<CapacityBroker::BusyResource> heldNvenc;

}  // namespace

extern "C" __declspec(dllexport) void WaitInStatic(HANDLE completed, LONG* refusedAsDestroyed) {
  // Both NVENC sessions stay taken, so that the wait is still pending when
  // the plugin unloads; the handle is left to the process, since it must not
  // be released once the broker is gone.
  kept.broker->Take(Request{Quendix::Core::IComputingResource::NVENC, 2}).detach();
  kept.broker->TakeAsync({Request{Quendix::Core::IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                         [completed, refusedAsDestroyed](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                           try {
                             if (refusal != nullptr) {
                               std::rethrow_exception(refusal);
                             }
                           } catch (const Quendix::Core::TakeCancelled&) {
                             InterlockedExchange(refusedAsDestroyed, grant.handle == nullptr ? 1 : 0);
                           } catch (...) {
                           }
                           SetEvent(completed);
                         });
}

extern "C" __declspec(dllexport) void KeepBrokerInStatic(ICapacityBrokerEvent* hostSubscriber, HANDLE unloading) {
  kept.unloading = unloading;
  kept.broker->GetEventPublisher().Subscribe(hostSubscriber);
  // The handle dies at once: OnTaken and then OnFreed go to the subscriber.
  kept.broker->Take(Request{Quendix::Core::IComputingResource::NVENC, 1});
}

extern "C" __declspec(dllexport) void ServeWaitInStatic(HANDLE completed, HANDLE mayReturn) {
  auto held = kept.broker->Take(Request{Quendix::Core::IComputingResource::NVENC, 2});
  kept.broker->TakeAsync({Request{Quendix::Core::IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                         [completed, mayReturn](CapacityBroker::Grant grant, std::exception_ptr) {
                           grant.handle.reset();
                           SetEvent(completed);
                           if (mayReturn != nullptr) {
                             WaitForSingleObject(mayReturn, plugin_test::kTimeoutMs);
                           }
                         });
  // The wait has queued: the return serves it.
  held.reset();
}

extern "C" __declspec(dllexport) CapacityBroker* SharedBroker() { return kept.broker.get(); }

extern "C" __declspec(dllexport) void HoldNvenc(bool hold) {
  if (hold) {
    heldNvenc = kept.broker->Take(Request{Quendix::Core::IComputingResource::NVENC, 2});
  } else {
    heldNvenc.reset();
  }
}
