// Links against the library through its public target (or its pkg-config
// flags) only, and includes the public headers and the Boost headers that
// the README names for exceptions, as a host does.
// Checks that the version header agrees with the version that the build
// system was given as QUENDIX_EXPECTED_VERSION, that a list of requests
// written in braces compiles and means the list, and that a refusal records
// its source file by its path in the project, not on the building machine.
#include <chrono>
#include <cstddef>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/CountableResource.h"
#include "Core/Version.h"

namespace {

using namespace Quendix::Core;

// Says on stderr what did not hold; true when it held.
bool Check(bool holds, const std::string& what) {
  if (!holds) {
    std::cerr << "consumer: " << what << "\n";
  }
  return holds;
}

// Whether the handle's records are these kinds and amounts, in this order.
bool HasRecords(const boost::intrusive_ptr<CapacityBroker::BusyResource>& handle,
                const std::vector<std::pair<std::string, unsigned int>>& expected) {
  const std::vector<Request>& records = handle->GetRecords();
  if (records.size() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].type != expected[i].first || records[i].amount != expected[i].second) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  const std::string composed = std::to_string(QUENDIX_VERSION_MAJOR) + "." + std::to_string(QUENDIX_VERSION_MINOR) +
                               "." + std::to_string(QUENDIX_VERSION_PATCH);
  if (!Check(composed == QUENDIX_VERSION_STRING && composed == QUENDIX_EXPECTED_VERSION,
             "the version header says " + composed + ", the build " + QUENDIX_EXPECTED_VERSION)) {
    return 1;
  }

  boost::intrusive_ptr<CapacityBroker> broker(
      new CapacityBroker(std::map<std::string, unsigned int>{{IComputingResource::CPU, 4}}));
  const std::string cpu = IComputingResource::CPU;
  const std::string nvenc = IComputingResource::NVENC;
  bool passed = Check(broker->GetMaxResource(nvenc) == 2, "NVENC has not 2 units");

  // Braces around requests written in braces: a list, of one or of two.
  passed &= Check(HasRecords(broker->Take({{cpu, 1}}), {{cpu, 1}}), "Take({{CPU, 1}})");
  passed &= Check(HasRecords(broker->Take({{cpu, 1}, {nvenc, 2}}), {{cpu, 1}, {nvenc, 2}}), "Take of two in braces");
  passed &= Check(HasRecords(broker->TakeFor({{cpu, 2}}, std::chrono::milliseconds(1)), {{cpu, 2}}),
                  "TakeFor({{CPU, 2}}, milliseconds)");
  passed &=
      Check(HasRecords(broker->TakeFor({{cpu, 2}, {nvenc, 1}}, std::chrono::nanoseconds(1)), {{cpu, 2}, {nvenc, 1}}),
            "TakeFor of two in braces, nanoseconds");
  // The forms that were never ambiguous still take a single request.
  const Request three{cpu, 3};
  passed &= Check(HasRecords(broker->Take(three), {{cpu, 3}}), "Take(request)");
  passed &= Check(HasRecords(broker->Take({cpu, 3}), {{cpu, 3}}), "Take({CPU, 3})");

  // Five CPU units of four: refused in the library's own source.
  try {
    broker->Take({{cpu, 5}});
    passed = Check(false, "five CPU units of four were granted");
  } catch (const NotEnoughResource& refused) {
    const char* const* file = boost::get_error_info<boost::throw_file>(refused);
    const std::string expected = "Core/CapacityBroker/CapacityBroker.cpp";
    passed &=
        Check(file != nullptr && *file == expected,
              "the refusal was thrown in " + std::string(file != nullptr ? *file : "no file") + ", not " + expected);
    passed &= Check(boost::diagnostic_information(refused).find(expected) != std::string::npos,
                    "diagnostic_information does not name " + expected);
  }

  auto resource = MakeCountableResource("probe", 1);
  passed &= Check(resource->GetCapacity() == 1, "a countable resource of 1 has another capacity");
  return passed ? 0 : 1;
}
