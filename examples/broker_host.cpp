// A small host: makes the broker, prints the table, takes and returns units,
// shows a request that cannot be met, and prints what a subscriber heard.
//
// Run with GLOG_v=30 to see the broker's own log lines on stderr.
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "Core/CapacityBroker/CapacityBroker.h"

using Quendix::Core::CapacityBroker;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::IComputingResource;
using Quendix::Core::NotEnoughResource;
using Quendix::Core::Request;

namespace {

// Called on the broker's notification thread, so it keeps what it hears
// under a lock and the main thread prints it at the end.
class Journal : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>& records) override { Record("taken", records); }
  void OnFreed(const std::vector<Request>& records) override { Record("freed", records); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  void Record(const char* what, const std::vector<Request>& records) {
    std::ostringstream line;
    line << what << ":";
    for (const Request& record : records) {
      line << " " << record.amount << " " << record.type;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line.str());
  }

  std::mutex m_mutex;
  std::vector<std::string> m_lines;  // guarded by m_mutex
};

}  // namespace

int main(int, char** argv) {
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);

  Journal journal;  // outlives the broker, which runs queued notifications as it dies
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  broker->GetEventPublisher().Subscribe(&journal);

  std::cout << "Capacities:\n";
  for (const std::string* kind : {&IComputingResource::CPU, &IComputingResource::NVENC, &IComputingResource::IM,
                                  &IComputingResource::VT_HW, &IComputingResource::AMFENC}) {
    std::cout << "  " << *kind << ": " << broker->GetMaxResource(*kind) << "\n";
  }

  {
    auto job = broker->Take({Request{IComputingResource::CPU, 1}, Request{IComputingResource::NVENC, 2}});
    std::cout << "Took 1 CPU and 2 NVENC in one grant.\n";
    try {
      broker->Take(Request{IComputingResource::NVENC, 1});
    } catch (const NotEnoughResource& refused) {
      std::cout << "Refused while they are held: " << refused.what() << "\n";
    }
  }
  std::cout << "Released the grant.\n";

  {
    auto partial = broker->Take(Request{IComputingResource::NVENC, 3, true});
    std::cout << "Asked for up to 3 NVENC, got " << partial->GetRecords().front().amount << ".\n";
  }

  broker.reset();
  std::cout << "The subscriber heard:\n";
  for (const std::string& line : journal.Lines()) {
    std::cout << "  " << line << "\n";
  }
  return 0;
}
