// Internal to the library: not for hosts; may change at any time.
//
// ModuleReference keeps loaded, while it lives, the module (executable or
// DLL) whose image holds an address: on Windows a reference that the loader
// counts, so that the host's FreeLibrary of that module unloads it only once
// every reference is gone. Elsewhere it holds nothing: a shared library is
// not unloaded under running code there by the library's own threads.
//
// A plain value, moved, not copied; one object is not thread-safe. Taking
// and dropping a reference takes the loader lock: never under a lock that
// code run under the loader lock (a DLL's static destructors) may take.
#ifndef QUENDIX_CORE_CAPACITYBROKER_MODULEREFERENCE_H
#define QUENDIX_CORE_CAPACITYBROKER_MODULEREFERENCE_H

// The address that the calling function returns to: in its caller's code.
#if defined(_MSC_VER)
#include <intrin.h>
#define QUENDIX_CALLER_ADDRESS() _ReturnAddress()
#else
#define QUENDIX_CALLER_ADDRESS() __builtin_return_address(0)
#endif

namespace Quendix {
namespace Core {
namespace Internal {

class ModuleReference {
 public:
  // The module whose image holds `address`, as a handle that holds no
  // reference; null when no module does, and elsewhere than on Windows.
  static const void* ModuleAt(const void* address) noexcept;

  ModuleReference() noexcept = default;
  // A reference to the module whose image holds `address`, unless that is
  // the module `except` (a ModuleAt answer, null for none); none when no
  // module holds it or the loader refuses.
  ModuleReference(const void* address, const void* except) noexcept;
  ModuleReference(ModuleReference&& other) noexcept : m_module(other.m_module) { other.m_module = nullptr; }
  ModuleReference& operator=(ModuleReference&& other) noexcept;
  ModuleReference(const ModuleReference&) = delete;
  ModuleReference& operator=(const ModuleReference&) = delete;
  ~ModuleReference() { Reset(); }

  bool Holds() const noexcept { return m_module != nullptr; }
  // Drops the reference, if any.
  void Reset() noexcept;

 private:
  void* m_module = nullptr;
};

}  // namespace Internal
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_MODULEREFERENCE_H
