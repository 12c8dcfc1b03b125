// Internal to the library: not for hosts; may change at any time.
//
// PostingTurns hands out turns to post notifications in the order in which
// grants and returns happened under the broker's lock, while the posting
// itself happens after that lock is let go. A grant or return takes a turn
// while it still holds the broker's lock; once it has let the lock go, it
// waits for its turn, posts, and ends its turn. So a subscriber hears OnFreed
// of a return before OnTaken of the grant that those units then served, and
// never counts more units in use than there are.
//
// The turn being served is an atomic counter: a thread whose turn it is
// already goes on without a lock, and one that must wait sleeps on a
// condition variable that an ending turn signals only when someone sleeps.
//
// Every turn taken must be ended, posting failed or not; Turn does that. A
// thread may take several turns under one hold of the lock (a return and the
// asynchronous waits it served), but must end them in the order taken, and
// must not wait for a turn taken later (as the release of a handle does)
// while it holds an earlier one. Where turns stand among the locks:
// LockOrder.h.
// Thread-safe.
#ifndef QUENDIX_CORE_CAPACITYBROKER_POSTINGTURNS_H
#define QUENDIX_CORE_CAPACITYBROKER_POSTINGTURNS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Quendix {
namespace Core {

class PostingTurns {
 public:
  // A turn to post, from its taking to its end.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : m_turns(other.m_turns), m_number(other.m_number) { other.m_turns = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    // Ends the turn, waiting for it first if it was never waited for.
    ~Turn() {
      if (m_turns != nullptr) {
        m_turns->End(m_number);
      }
    }

    // Whether a turn was taken (a default Turn holds none).
    explicit operator bool() const { return m_turns != nullptr; }
    // Returns once every earlier turn has ended.
    void Wait() noexcept {
      if (m_turns != nullptr) {
        m_turns->WaitFor(m_number);
      }
    }

   private:
    friend class PostingTurns;
    Turn(PostingTurns& turns, std::uint64_t number) : m_turns(&turns), m_number(number) {}

    PostingTurns* m_turns = nullptr;
    std::uint64_t m_number = 0;
  };

  PostingTurns() = default;
  PostingTurns(const PostingTurns&) = delete;
  PostingTurns& operator=(const PostingTurns&) = delete;

  // The next turn. Needs the broker's lock held, which orders the turns.
  Turn Take() noexcept { return Turn(*this, m_taken++); }

 private:
  void WaitFor(std::uint64_t number) noexcept {
    if (m_serving.load(std::memory_order_acquire) != number) {
      Sleep(number);
    }
  }
  void Sleep(std::uint64_t number) noexcept;
  // Waits for the turn `number`, then ends it.
  void End(std::uint64_t number) noexcept;

  std::uint64_t m_taken = 0;  // guarded by the broker's lock
  std::atomic<std::uint64_t> m_serving{0};
  std::atomic<unsigned int> m_sleepers{0};
  std::mutex m_mutex;  // orders a sleeper's last look before its wake-up
  std::condition_variable m_ended;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_POSTINGTURNS_H
