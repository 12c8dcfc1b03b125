// RefCountImpl is the counter that an IRefCountable implementation holds as
// its member `m_refCount` and forwards its AddRef/GetRefCount/Release to.
//
// The counter only counts: deleting the owner when ReleaseImpl() answers 0 is
// the owner's job. A new counter stands at 0. It is neither copyable nor
// movable, because a copy of an object is a new object with references of
// its own.
#ifndef QUENDIX_CORE_HOST_REFCOUNTIMPL_H
#define QUENDIX_CORE_HOST_REFCOUNTIMPL_H

#include <atomic>

#include "Core/Host/HostExport.h"

namespace Quendix {

class QUENDIX_HOST_EXPORT RefCountImpl {
 public:
  RefCountImpl() = default;
  RefCountImpl(const RefCountImpl&) = delete;
  RefCountImpl& operator=(const RefCountImpl&) = delete;
  ~RefCountImpl() = default;

  // Increments; returns the count after the increment. Thread-safe.
  unsigned int AddRefImpl() const;
  // Returns the current count. Thread-safe.
  unsigned int GetRefCountImpl() const;
  // Decrements; returns the count left. The decrement that reaches 0
  // happens-after every earlier decrement, so the owner may delete itself
  // then. Thread-safe.
  unsigned int ReleaseImpl() const;

 private:
  mutable std::atomic<unsigned int> m_count{0};
};

}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_REFCOUNTIMPL_H
