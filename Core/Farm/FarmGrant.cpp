/*
 * Ties a grant's life to its units: destruction or GiveBack returns them once through the shared
 * table, while questions about loss go to the shared lease state.
 */
#include "Core/Farm/FarmGrant.h"

#include <utility>

#include <boost/throw_exception.hpp>

#include "Core/Farm/FarmTable.h"
#include "Core/Farm/FarmUnavailable.h"

namespace Quendix {
namespace Core {

FarmGrant::FarmGrant(std::shared_ptr<FarmDetail::FarmTable> table, std::shared_ptr<FarmDetail::LeaseState> lease,
                     std::vector<Request> records, std::vector<std::string> keys, std::int64_t revision)
    : m_table(std::move(table)),
      m_lease(std::move(lease)),
      m_records(std::move(records)),
      m_keys(std::move(keys)),
      m_revision(revision) {}

FarmGrant::~FarmGrant() { GiveBack(); }

bool FarmGrant::LeaseLost() const { return m_lease->Lost(); }

void FarmGrant::OnLeaseLost(std::function<void()> told) { m_lease->OnLost(std::move(told)); }

void FarmGrant::GiveBack() noexcept {
  if (m_givenBack) {
    return;
  }
  // Set before the call, so that the destructor after an explicit GiveBack returns nothing a
  // second time.
  m_givenBack = true;
  m_table->GiveBack(m_records, m_keys, m_revision, m_lease);
}

// A grant without keys answers false without asking etcd; an EtcdError leaves as the public
// FarmUnavailable, keeping its text.
bool FarmGrant::StillHeld() const {
  try {
    return !m_keys.empty() && m_table->StillHeld(m_keys, m_revision);
  } catch (const FarmDetail::EtcdError& error) {
    BOOST_THROW_EXCEPTION(FarmUnavailable() << TagDescription(error.what()));
  }
}

}  // namespace Core
}  // namespace Quendix
