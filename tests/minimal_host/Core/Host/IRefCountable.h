// This host's reference-counting interface and the hooks that
// boost::intrusive_ptr finds for it.
#ifndef MINIMAL_HOST_IREFCOUNTABLE_H
#define MINIMAL_HOST_IREFCOUNTABLE_H

#include "Core/Host/Api.h"

namespace Quendix {

class MINIMAL_HOST_API IRefCountable {
 protected:
  virtual ~IRefCountable();

 public:
  IRefCountable() = default;
  IRefCountable(const IRefCountable&) = delete;
  IRefCountable& operator=(const IRefCountable&) = delete;

  virtual unsigned int AddRef() const = 0;
  virtual unsigned int GetRefCount() const = 0;
  virtual unsigned int Release() const = 0;
};

MINIMAL_HOST_API void intrusive_ptr_add_ref(const IRefCountable* object);
MINIMAL_HOST_API void intrusive_ptr_release(const IRefCountable* object);

}  // namespace Quendix

#endif  // MINIMAL_HOST_IREFCOUNTABLE_H
