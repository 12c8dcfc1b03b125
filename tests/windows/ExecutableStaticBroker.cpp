// A program that keeps a broker in a static of its own and returns from main
// while an asynchronous wait's completion still runs and goes on calling the
// broker. On Windows the program's statics are destroyed before the system
// ends the broker's threads, so the completion's calls meet the broker's
// destructor: they must be refused, not crash the exit. Prints the checks
// that passed, and "ok: every check passed" last, from a static destroyed
// after the broker.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "PluginTest.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::Request;

std::atomic<bool> refusedInDestruction{false};

// Destroyed after the broker: its destructor has returned then.
struct Epilogue {
  ~Epilogue() {
    if (refusedInDestruction) {
      std::printf("ok: every check passed\n");
    } else {
      std::printf("FAIL: the completion's call was not refused\n");
    }
  }
} epilogue;

boost::intrusive_ptr<CapacityBroker> broker;

// Destroyed before the broker: tells the completion that the exit has begun.
// The event is never closed, since the completion may still wait on it.
struct Exiting {
  ~Exiting() { SetEvent(event); }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
} exiting;

// Calls `calling` until a call is refused, for at most the timeout; returns
// whether one was.
bool RefusedBefore(CapacityBroker& calling) {
  const ULONGLONG giveUp = GetTickCount64() + plugin_test::kTimeoutMs;
  while (GetTickCount64() < giveUp) {
    try {
      calling.Take(Request{IComputingResource::NVENC, 1});
    } catch (const Quendix::Exception& refusal) {
      std::printf("ok: a call from the completion during the destruction was refused: %s\n", refusal.what());
      return true;
    }
    SwitchToThread();
  }
  return false;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  broker.reset(new CapacityBroker);
  plugin_test::Event running;
  auto held = broker->Take(Request{IComputingResource::NVENC, 2});
  broker->TakeAsync({Request{IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                    [calling = broker.get(), &running](CapacityBroker::Grant grant, std::exception_ptr) {
                      grant.handle.reset();
                      running.Set();
                      WaitForSingleObject(exiting.event, plugin_test::kTimeoutMs);
                      refusedInDestruction = RefusedBefore(*calling);
                    });
  held.reset();
  if (!running.WaitFor(plugin_test::kTimeoutMs)) {
    std::printf("FAIL: the completion runs\n");
    return 1;
  }
  std::printf("ok: the completion runs; returning from main\n");
  return 0;
}
