// A plugin whose asynchronous waits complete in its own code: on a broker
// that another plugin keeps, or on one of its own that it drops inside a
// completion. The host unloads it while a completion is pending, running,
// or being destroyed.
#include <windows.h>

#include <chrono>
#include <exception>
#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "PluginTest.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::Request;

// Destroyed with the last copy of the completion that holds it, after the
// completion's last statement: its destructor is the plugin's code that
// runs then.
class Lingering {
 public:
  Lingering(HANDLE going, HANDLE mayGo) : m_going(going), m_mayGo(mayGo) {}
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;
  ~Lingering() {
    SetEvent(m_going);
    WaitForSingleObject(m_mayGo, plugin_test::kTimeoutMs);
  }

 private:
  HANDLE m_going;  // not owned
  HANDLE m_mayGo;  // not owned
};

// Must outlive the completion of the wait that it cancels.
Quendix::Core::TakeCancellation cancellation;

// The broker of ReleaseBrokerInCompletion, until its first completion drops
// it, or of WaitInLedgerMode, destroyed with the plugin's statics.
boost::intrusive_ptr<CapacityBroker> ownBroker;

}  // namespace

extern "C" __declspec(dllexport) void CancelWaitAndLinger(CapacityBroker* broker, HANDLE completed, HANDLE storageGoing,
                                                          HANDLE storageMayGo) {
  auto lingering = std::make_shared<Lingering>(storageGoing, storageMayGo);
  broker->TakeAsync(
      {Request{IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
      [lingering, completed](CapacityBroker::Grant grant, std::exception_ptr) {
        grant.handle.reset();
        SetEvent(completed);
      },
      &cancellation);
  lingering.reset();
  cancellation.Cancel();
}

extern "C" __declspec(dllexport) void WaitInClient(CapacityBroker* broker, HANDLE served, HANDLE refused) {
  broker->TakeAsync({Request{IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                    [served, refused](CapacityBroker::Grant grant, std::exception_ptr) {
                      const bool granted = grant.handle != nullptr;
                      grant.handle.reset();
                      SetEvent(granted ? served : refused);
                    });
}

extern "C" __declspec(dllexport) void ReleaseBrokerInCompletion(HANDLE firstRunning, HANDLE firstMayReturn,
                                                                HANDLE secondRan) {
  ownBroker.reset(new CapacityBroker);
  auto held = ownBroker->Take(Request{IComputingResource::NVENC, 2});
  // Set once this call is out of the broker, which its first completion may
  // destroy only then.
  const HANDLE entryLeft = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ownBroker->TakeAsync({Request{IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                       [firstRunning, firstMayReturn, entryLeft](CapacityBroker::Grant grant, std::exception_ptr) {
                         grant.handle.reset();
                         WaitForSingleObject(entryLeft, plugin_test::kTimeoutMs);
                         CloseHandle(entryLeft);
                         ownBroker.reset();
                         SetEvent(firstRunning);
                         WaitForSingleObject(firstMayReturn, plugin_test::kTimeoutMs);
                       });
  ownBroker->TakeAsync({Request{IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                       [secondRan](CapacityBroker::Grant grant, std::exception_ptr) {
                         grant.handle.reset();
                         SetEvent(secondRan);
                       });
  // Both waits have queued: the return serves both, in order.
  held.reset();
  SetEvent(entryLeft);
}

extern "C" __declspec(dllexport) void WaitInLedgerMode(const char* ledgerName) {
  Quendix::Core::LedgerOptions options;
  options.name = ledgerName;
  ownBroker.reset(new CapacityBroker(options));
  // Both NVENC sessions stay taken, so that the wait is still pending when
  // the process exits; the handle is left to the process.
  ownBroker->Take(Request{IComputingResource::NVENC, 2}).detach();
  ownBroker->TakeAsync({Request{IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                       [](CapacityBroker::Grant, std::exception_ptr) {});
}
