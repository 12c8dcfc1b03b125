// A host that links its own support, resource-interface and thread-pool
// libraries (Core/Host/ here) in place of the library's stand-ins, and uses
// the broker as any host does: it reads the table, is refused, waits for a
// return, has a wait cancelled, and is told of grants and returns on its own
// pool. Exits 0 when all of that held, else says on stderr what did not.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "Core/CapacityBroker/BusyResource.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/ICapacityBrokerEvent.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/CapacityBroker/TakeCancelled.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/NotEnoughResource.h"
#include "Core/Host/ThreadPool.h"

namespace {

using namespace Quendix::Core;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

constexpr std::chrono::seconds kPatience(30);

int failures = 0;

void Check(bool holds, const std::string& what) {
  if (!holds) {
    std::cerr << "minimal_host: " << what << "\n";
    ++failures;
  }
}

// Counts the units that the broker says were taken and given back.
class Counter : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>& records) override { Add(records, m_taken); }
  void OnFreed(const std::vector<Request>& records) override { Add(records, m_freed); }

  // Whether `taken` and `freed` units have been told within the patience.
  bool Reaches(unsigned int taken, unsigned int freed) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, [&] { return m_taken == taken && m_freed == freed; });
  }

 private:
  void Add(const std::vector<Request>& records, unsigned int& count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Request& record : records) {
      count += record.amount;
    }
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  unsigned int m_taken = 0;  // guarded by m_mutex
  unsigned int m_freed = 0;  // guarded by m_mutex
};

// The end of one asynchronous wait.
struct AsyncEnd {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;           // guarded by mutex
  Handle handle;               // guarded by mutex
  std::exception_ptr refusal;  // guarded by mutex
};

// Caught by the host's own base class, the refusal is the host's
// NotEnoughResource, with the host's tags.
void RefusalNamesTheHostsKind(CapacityBroker& broker) {
  try {
    broker.Take({IComputingResource::NVENC, 1});
    Check(false, "a third NVENC unit was granted");
  } catch (const Quendix::Exception& caught) {
    const auto* refusal = dynamic_cast<const NotEnoughResource*>(&caught);
    const std::string* kind =
        refusal != nullptr ? boost::get_error_info<ComputingResourceException::TagResourceType>(*refusal) : nullptr;
    Check(kind != nullptr && *kind == IComputingResource::NVENC, "the refusal is no NotEnoughResource of host.nvenc");
  }
}

void CancelledWaitThrowsTheHostsBase(CapacityBroker& broker) {
  TakeCancellation cancellation;
  cancellation.Cancel();
  try {
    broker.TakeFor({IComputingResource::NVENC, 1}, kPatience, &cancellation);
    Check(false, "a cancelled wait was granted");
  } catch (const CoreException& ended) {
    Check(dynamic_cast<const TakeCancelled*>(&ended) != nullptr, "a cancelled wait threw no TakeCancelled");
  }
}

}  // namespace

int main() {
  Counter counter;
  {
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker());
    broker->GetEventPublisher().Subscribe(&counter);
    Check(broker->GetMaxResource(IComputingResource::AMFENC) == 16, "AMFENC is not the 16 units of Windows 8");
    Check(broker->GetMaxResource("AMFENC") == 0, "the stand-ins' kind name is a kind of this host's table");
    Check(broker->GetMaxResource(IComputingResource::NVENC) == 2, "NVENC does not have its 2 units");

    const unsigned long tasksBefore = ThreadPool::TasksRun();
    Handle first = broker->Take({IComputingResource::NVENC, 1});
    Handle second = broker->Take({{IComputingResource::NVENC, 1}, {IComputingResource::CPU, 1}});
    RefusalNamesTheHostsKind(*broker);
    CancelledWaitThrowsTheHostsBase(*broker);

    // Waits without a thread until `first` comes back.
    AsyncEnd end;
    broker->TakeAsync({{IComputingResource::NVENC, 1}}, kPatience,
                      [&end](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                        std::lock_guard<std::mutex> lock(end.mutex);
                        end.done = true;
                        end.handle = std::move(grant.handle);
                        end.refusal = refusal;
                        end.ended.notify_all();
                      });
    {
      std::lock_guard<std::mutex> lock(end.mutex);
      Check(!end.done, "the asynchronous wait ended with no unit free");
    }
    first.reset();
    {
      std::unique_lock<std::mutex> lock(end.mutex);
      Check(end.ended.wait_for(lock, kPatience, [&] { return end.done; }), "the asynchronous wait did not end");
      Check(end.handle != nullptr && end.refusal == nullptr, "the asynchronous wait was not granted the return");
      end.handle.reset();
    }
    second.reset();
    // 1 + 2 + 1 units taken, as many given back.
    Check(counter.Reaches(4, 4), "the subscriber was not told of every grant and return");
    Check(ThreadPool::TasksRun() >= tasksBefore + 6, "the notifications did not run on the host's pool");
  }
  if (failures == 0) {
    std::cout << "minimal_host: the broker ran on this host's own libraries\n";
  }
  return failures == 0 ? 0 : 1;
}
