#include "Core/Host/RefCountImpl.h"

namespace Quendix {

unsigned int RefCountImpl::AddRefImpl() const {
  // A new reference is always made from an existing one, which already
  // orders it after the object's construction.
  return m_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

unsigned int RefCountImpl::GetRefCountImpl() const { return m_count.load(std::memory_order_acquire); }

unsigned int RefCountImpl::ReleaseImpl() const {
  // acq_rel: every owner's writes are visible to the thread that deletes.
  return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

}  // namespace Quendix
