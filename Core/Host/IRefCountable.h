// IRefCountable is the base of every reference-counted object of the system.
//
// An object derived from it is shared through boost::intrusive_ptr and dies
// by its own Release(): the destructor is protected, so no caller deletes it.
//
// Contract of the hooks below, on which every boost::intrusive_ptr of the
// system relies:
//   intrusive_ptr_add_ref(p) calls p->AddRef() once;
//   intrusive_ptr_release(p) calls p->Release() once, and the Release() that
//   leaves a count of 0 destroys the object.
// Both may be called on any thread. A new object stands at 0 references, so
// the first boost::intrusive_ptr that adopts it (add_ref = true) holds the
// one reference.
#ifndef QUENDIX_CORE_HOST_IREFCOUNTABLE_H
#define QUENDIX_CORE_HOST_IREFCOUNTABLE_H

#include "Core/Host/HostExport.h"

namespace Quendix {

class QUENDIX_HOST_EXPORT IRefCountable {
 protected:
  // Declared first: the destructor holds the first slot of the interface,
  // ahead of AddRef, GetRefCount and Release.
  virtual ~IRefCountable();

 public:
  IRefCountable() = default;
  IRefCountable(const IRefCountable&) = delete;
  IRefCountable& operator=(const IRefCountable&) = delete;

  // Adds one reference; returns the count after the increment. Thread-safe.
  virtual unsigned int AddRef() const = 0;
  // Returns the current count; a snapshot only when other threads hold
  // references. Thread-safe.
  virtual unsigned int GetRefCount() const = 0;
  // Drops one reference and returns the count left; at 0 the object has
  // destroyed itself and must not be touched again. Thread-safe.
  virtual unsigned int Release() const = 0;
};

// Hook of boost::intrusive_ptr: one AddRef() on `object`.
QUENDIX_HOST_EXPORT void intrusive_ptr_add_ref(const IRefCountable* object);
// Hook of boost::intrusive_ptr: one Release() on `object`.
QUENDIX_HOST_EXPORT void intrusive_ptr_release(const IRefCountable* object);

}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_IREFCOUNTABLE_H
