/*
 * Two handlers book each record's amount onto the kind that its resourceIndex selects, under one
 * mutex, and the readers return copies, so a caller keeps a steady picture while notifications go
 * on.
 */
#include "UsageMonitor.h"

#include <algorithm>

namespace media_host {

using Quendix::Core::Request;
using Quendix::Core::ResourceUsage;

UsageMonitor::UsageMonitor(const std::vector<ResourceUsage>& start, bool godMode) : m_godMode(godMode) {
  for (const ResourceUsage& kind : start) {
    KindUsage usage;
    usage.type = kind.type;
    usage.capacity = kind.capacity;
    usage.inUse = kind.inUse;
    // Units already in use at the start count towards the peak, which therefore never lies below
    // inUse.
    usage.peak = kind.inUse;
    m_kinds.push_back(usage);
  }
}

void UsageMonitor::OnTaken(const std::vector<Request>& records) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Raised before the god mode test, since grants count there too; one call is one grant, however
  // many records it has.
  ++m_grants;
  if (m_godMode) {
    return;
  }
  for (const Request& record : records) {
    // A record for a kind outside the starting snapshot is passed over.
    if (record.resourceIndex < m_kinds.size()) {
      KindUsage& kind = m_kinds[record.resourceIndex];
      kind.inUse += record.amount;
      kind.taken += record.amount;
      kind.peak = std::max(kind.peak, kind.inUse);
    }
  }
}

void UsageMonitor::OnFreed(const std::vector<Request>& records) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Request& record : records) {
    if (record.resourceIndex < m_kinds.size()) {
      KindUsage& kind = m_kinds[record.resourceIndex];
      kind.inUse -= record.amount;
      kind.given += record.amount;
    }
  }
}

std::vector<KindUsage> UsageMonitor::Usage() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_kinds;
}

std::uint64_t UsageMonitor::Grants() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_grants;
}

}  // namespace media_host
