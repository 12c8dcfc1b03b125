// Defines every replaceable form of the global operator new and delete for
// the executable whose one source file includes this header, in terms of
// three hooks in replaced_new, which that file defines:
//
//   #include "support/ReplacedOperatorNew.h"
//   bool replaced_new::BeforeAllocation() noexcept { return ShouldFail(); }
//   void replaced_new::AfterAllocation(void*, std::size_t) noexcept {}
//   void replaced_new::BeforeFree(void*) noexcept {}
//
// A failing throwing form throws std::bad_alloc, a failing nothrow form
// returns null; a real shortage goes through the new-handler as the standard
// says. Memory comes from malloc or aligned_alloc and goes back to free, so
// the sanitizers still see every block.
#ifndef QUENDIX_TESTS_SUPPORT_REPLACEDOPERATORNEW_H
#define QUENDIX_TESTS_SUPPORT_REPLACEDOPERATORNEW_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace replaced_new {

// Called before each allocation, on any thread, also before main: true makes
// this allocation fail. It must need no set-up and must not allocate; nor
// must the two below.
bool BeforeAllocation() noexcept;
// Called with each block allocated, and the size asked for it.
void AfterAllocation(void* block, std::size_t size) noexcept;
// Called with each block about to go back to free, null included.
void BeforeFree(void* block) noexcept;

namespace {

void* Allocate(std::size_t size, std::size_t alignment) {
  if (BeforeAllocation()) {
    throw std::bad_alloc();
  }
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    void* block = alignment == 0 ? std::malloc(size)
                                 : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (block != nullptr) {
      AfterAllocation(block, size);
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void* AllocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return Allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void Free(void* block) noexcept {
  BeforeFree(block);
  std::free(block);
}

}  // namespace
}  // namespace replaced_new

void* operator new(std::size_t size) { return replaced_new::Allocate(size, 0); }
void* operator new[](std::size_t size) { return replaced_new::Allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return replaced_new::AllocateNoThrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return replaced_new::AllocateNoThrow(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return replaced_new::Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return replaced_new::Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return replaced_new::AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return replaced_new::AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { replaced_new::Free(block); }
void operator delete[](void* block) noexcept { replaced_new::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { replaced_new::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { replaced_new::Free(block); }
void operator delete(void* block, std::size_t) noexcept { replaced_new::Free(block); }
void operator delete[](void* block, std::size_t) noexcept { replaced_new::Free(block); }
void operator delete(void* block, std::align_val_t) noexcept { replaced_new::Free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { replaced_new::Free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { replaced_new::Free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { replaced_new::Free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { replaced_new::Free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { replaced_new::Free(block); }

#endif  // QUENDIX_TESTS_SUPPORT_REPLACEDOPERATORNEW_H
