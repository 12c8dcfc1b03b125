/*
 * Owns both halves of a grant and gives them back, the machine's handle first and then the farm's
 * part when there is one.
 */
#include "Core/Farm/TieredGrant.h"

#include <utility>

namespace Quendix {
namespace Core {

TieredGrant::TieredGrant(boost::intrusive_ptr<CapacityBroker::BusyResource> machine, std::unique_ptr<FarmGrant> farm,
                         std::vector<Request> records)
    : m_machine(std::move(machine)), m_farm(std::move(farm)), m_records(std::move(records)) {}

void TieredGrant::GiveBack() noexcept {
  m_machine.reset();
  if (m_farm) {
    m_farm->GiveBack();
  }
}

}  // namespace Core
}  // namespace Quendix
