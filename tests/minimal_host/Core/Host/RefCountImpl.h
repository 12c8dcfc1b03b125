// The count that the broker's reference-counted classes keep: a plain
// atomic, inline, as a host's support library may well write it.
#ifndef MINIMAL_HOST_REFCOUNTIMPL_H
#define MINIMAL_HOST_REFCOUNTIMPL_H

#include <atomic>

namespace Quendix {

class RefCountImpl {
 public:
  unsigned int AddRefImpl() const { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
  unsigned int GetRefCountImpl() const { return m_count.load(std::memory_order_acquire); }
  unsigned int ReleaseImpl() const { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  mutable std::atomic<unsigned int> m_count{0};
};

}  // namespace Quendix

#endif  // MINIMAL_HOST_REFCOUNTIMPL_H
