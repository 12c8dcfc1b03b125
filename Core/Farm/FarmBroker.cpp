#include "Core/Farm/FarmBroker.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "Core/Host/NotEnoughResource.h"

namespace Quendix {
namespace Core {

namespace {

std::vector<Request> Part(const std::vector<Request>& requests, const std::vector<std::size_t>& positions) {
  std::vector<Request> part;
  part.reserve(positions.size());
  for (const std::size_t position : positions) {
    part.push_back(requests[position]);
  }
  return part;
}

// The two parts' records put back in the requests' order.
std::unique_ptr<TieredGrant> Joined(std::size_t count, const std::vector<std::size_t>& machinePositions,
                                    boost::intrusive_ptr<CapacityBroker::BusyResource> machine,
                                    const std::vector<std::size_t>& farmPositions, std::unique_ptr<FarmGrant> farm) {
  std::vector<Request> records(count);
  for (std::size_t i = 0; i < machinePositions.size(); ++i) {
    records[machinePositions[i]] = machine->GetRecords()[i];
  }
  for (std::size_t i = 0; i < farmPositions.size(); ++i) {
    records[farmPositions[i]] = farm->Records()[i];
  }
  return std::make_unique<TieredGrant>(std::move(machine), std::move(farm), std::move(records));
}

}  // namespace

FarmBroker::FarmBroker(CapacityBroker& broker, const FarmOptions& options) : m_broker(broker), m_farm(options) {
  for (const ResourceUsage& usage : broker.GetUsage()) {
    m_machineKinds.insert(usage.type);
  }
}

void FarmBroker::Split(const std::vector<Request>& requests, std::vector<std::size_t>& machine,
                       std::vector<std::size_t>& farm) const {
  for (std::size_t position = 0; position < requests.size(); ++position) {
    (m_machineKinds.count(requests[position].type) != 0 ? machine : farm).push_back(position);
  }
}

std::unique_ptr<TieredGrant> FarmBroker::Take(const std::vector<Request>& requests) {
  std::vector<std::size_t> machinePositions;
  std::vector<std::size_t> farmPositions;
  Split(requests, machinePositions, farmPositions);
  boost::intrusive_ptr<CapacityBroker::BusyResource> machine;
  if (!machinePositions.empty()) {
    machine = m_broker.Take(Part(requests, machinePositions));
  }
  // A refusal of the farm part drops `machine`, whose units go back.
  std::unique_ptr<FarmGrant> farm;
  if (!farmPositions.empty()) {
    farm = m_farm.Take(Part(requests, farmPositions));
  }
  return Joined(requests.size(), machinePositions, std::move(machine), farmPositions, std::move(farm));
}

std::unique_ptr<TieredGrant> FarmBroker::TakeFor(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                                                 TakeCancellation* cancellation, FarmCancellation* farmCancellation) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::size_t> machinePositions;
  std::vector<std::size_t> farmPositions;
  Split(requests, machinePositions, farmPositions);
  boost::intrusive_ptr<CapacityBroker::BusyResource> machine;
  if (!machinePositions.empty()) {
    machine = m_broker.TakeFor(Part(requests, machinePositions), timeout, cancellation);
  }
  std::unique_ptr<FarmGrant> farm;
  if (!farmPositions.empty()) {
    // The farm refuses a wait with no time left as Take does: at once.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    farm = m_farm.TakeFor(Part(requests, farmPositions), timeout > std::chrono::nanoseconds::zero() ? left : timeout,
                          farmCancellation);
  }
  return Joined(requests.size(), machinePositions, std::move(machine), farmPositions, std::move(farm));
}

std::unique_ptr<TieredGrant> FarmBroker::TakeFirst(const std::vector<std::vector<Request>>& alternatives,
                                                   std::size_t& chosen) {
  if (alternatives.empty()) {
    throw std::invalid_argument("FarmBroker::TakeFirst needs at least one list");
  }
  std::exception_ptr preferred;
  for (chosen = 0; chosen < alternatives.size(); ++chosen) {
    try {
      return Take(alternatives[chosen]);
    } catch (const NotEnoughResource&) {
      if (!preferred) {
        preferred = std::current_exception();
      }
    }
  }
  std::rethrow_exception(preferred);
}

}  // namespace Core
}  // namespace Quendix
