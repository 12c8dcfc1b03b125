// Internal to the library: not for hosts; may change at any time.
//
// ForkedChild keeps a child that fork() made without exec off the shared
// files of its parent. The child inherits their descriptors and shared
// mappings, and with them the open file descriptions that hold the parent's
// kernel byte locks: a description, and every lock on it, lives while any
// descriptor or mapping of it does, in any process. So in the child, before
// fork() returns there (a pthread_atfork handler),
// every watched Heir lets go of what it inherited, and the fork generation
// goes up (once Start, or the first Hold, has set the handler up): an object that remembers the generation it was made
// in tells by a plain load that it lives in a forked copy of its process.
//
// Not seen: a child made by a raw clone system call, which runs no handler.
// posix_spawn, system() and vfork() exec at once, and the descriptors that
// watched objects open are close-on-exec.
//
// Linux only: elsewhere (Windows has no fork) the generation never changes
// and Watch and Forget do nothing. Thread-safe; Watch, Forget and every
// change of what an Heir would let go of are made under a Hold.
#ifndef QUENDIX_CORE_CAPACITYBROKER_FORKEDCHILD_H
#define QUENDIX_CORE_CAPACITYBROKER_FORKEDCHILD_H

#include <atomic>
#include <cstdint>

namespace Quendix {
namespace Core {

class ForkedChild {
 public:
  // What lets go, in a forked child, of the files that it inherited.
  class Heir {
   public:
    Heir(const Heir&) = delete;
    Heir& operator=(const Heir&) = delete;

   protected:
    Heir() = default;
    ~Heir() = default;

   private:
    friend class ForkedChild;
    // Called in the child, the only thread there, before fork() returns:
    // async-signal-safe calls only.
    virtual void LetGoInChild() noexcept = 0;
    Heir* m_next = nullptr;
  };

  // Keeps fork() from running, in every thread, for its scope: no child is
  // made while a watched Heir's files change, so none inherits a file that
  // its Heir would miss.
  class Hold {
   public:
    Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
  };

  // Sets the handlers up, once per process (a Hold does too): from then on
  // Generation counts forks. Throws nothing.
  static void Start() noexcept;

  // How many forks made this process from the first one that used this
  // component: 0 there, and one more in each child.
  static std::uint32_t Generation() noexcept { return s_generation.load(std::memory_order_relaxed); }

  // Adds `heir` to those that let go in a child, and takes it off; under a
  // Hold.
  static void Watch(Heir& heir) noexcept;
  static void Forget(Heir& heir) noexcept;

 private:
  static void InChild() noexcept;

  static std::atomic<std::uint32_t> s_generation;
  static Heir* s_first;  // guarded by the Hold
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_FORKEDCHILD_H
