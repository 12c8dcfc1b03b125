/*
 * Finds the Windows module around an address through the loader and pairs each count taken there
 * with one FreeLibrary, made at once for the excluded module or later by Reset; other platforms
 * get empty stubs.
 */
#include "Core/CapacityBroker/ModuleReference.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace Quendix {
namespace Core {
namespace Internal {

#if defined(_WIN32)

const void* ModuleReference::ModuleAt(const void* address) noexcept {
  HMODULE module = nullptr;
  // The unchanged-refcount flag leaves the loader's count alone, so the caller has nothing to
  // free.
  if (address == nullptr ||
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module) == 0) {
    return nullptr;
  }
  return module;
}

ModuleReference::ModuleReference(const void* address, const void* except) noexcept {
  HMODULE module = nullptr;
  if (address != nullptr &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module) != 0) {
    // The successful lookup has already added a count, so a match must give it back here.
    if (module == except) {
      FreeLibrary(module);
    } else {
      m_module = module;
    }
  }
}

void ModuleReference::Reset() noexcept {
  if (m_module != nullptr) {
    FreeLibrary(static_cast<HMODULE>(m_module));
    m_module = nullptr;
  }
}

#else

const void* ModuleReference::ModuleAt(const void*) noexcept { return nullptr; }

ModuleReference::ModuleReference(const void*, const void*) noexcept {}

void ModuleReference::Reset() noexcept {}

#endif

ModuleReference& ModuleReference::operator=(ModuleReference&& other) noexcept {
  if (this != &other) {
    // Frees the old reference before its handle is overwritten; on self-assignment this would drop
    // the reference being kept.
    Reset();
    m_module = other.m_module;
    other.m_module = nullptr;
  }
  return *this;
}

}  // namespace Internal
}  // namespace Core
}  // namespace Quendix
