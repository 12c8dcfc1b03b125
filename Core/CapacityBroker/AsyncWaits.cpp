#include "Core/CapacityBroker/AsyncWaits.h"

#include <algorithm>
#include <bitset>
#include <future>
#include <memory>
#include <utility>

#include <glog/logging.h>

#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/WaitLinks.h"
#include "Core/CapacityBroker/WorkerThread.h"

namespace Quendix {
namespace Core {

namespace {

// The ended, posted and refused lists all thread through this one link, so a wait must be off one
// of them before it is appended to another.
QueuedWait::Link& EndingLink(QueuedWait& wait) { return wait.listed; }

// Takes the first wait off the list from `first` to `last`; null if none.
AsyncWait* PopFirst(QueuedWait*& first, QueuedWait*& last) noexcept {
  QueuedWait* const wait = first;
  if (wait != nullptr) {
    // A wait leaves the list before it is completed and freed; the analyzer,
    // which loses the list's fields across the timing thread's sleep, cannot
    // tell that no wait links to itself.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete)
    UnlinkWait(first, last, *wait, EndingLink);
  }
  return static_cast<AsyncWait*>(wait);
}

}  // namespace

AsyncWait::AsyncWait(const RequestList* alternatives, std::size_t count, CapacityBroker::Completion&& done)
    : completion(std::move(done)), alternativeCount(static_cast<std::uint32_t>(count)) {
  for (std::size_t position = 0; position < count; ++position) {
    askedCount += static_cast<std::uint32_t>(alternatives[position].count);
  }
  asked = std::make_unique<Asked[]>(askedCount);  // NOLINT(modernize-avoid-c-arrays)
  Asked* next = asked.get();
  for (std::size_t position = 0; position < count; ++position) {
    const RequestList& list = alternatives[position];
    for (const Request* request = list.requests; request != list.requests + list.count; ++request, ++next) {
      const std::size_t kind = KindPosition(request->type);
      *next = Asked{request->amount, request->atLeast, static_cast<std::uint16_t>(position),
                    kind < kKindCount ? static_cast<std::uint8_t>(kind) : kUnknownKind, request->allowPartial};
    }
  }
}

void AsyncWait::AskFor(unsigned int kindsAsked) {
  // One link per set bit: a mask of binary 10011 needs three. The allocation comes first, so if it
  // throws, `byKind` and `kinds` are unchanged.
  links = std::make_unique<Link[]>(std::bitset<kQueuedKinds>(kindsAsked).count());  // NOLINT(modernize-avoid-c-arrays)
  byKind = links.get();
  kinds = kindsAsked;
}

void AsyncWait::SpellOut(std::vector<Request>& requests, std::vector<RequestList>& lists) const {
  requests.resize(askedCount);
  lists.assign(alternativeCount, RequestList{});
  for (std::uint32_t position = 0; position < askedCount; ++position) {
    const Asked& one = asked[position];
    Request& request = requests[position];
    if (one.kind == kUnknownKind) {
      request.type.clear();
    } else {
      request.type = KindName(one.kind);
    }
    request.amount = one.amount;
    request.allowPartial = one.allowPartial;
    request.resourceIndex = 0;
    request.atLeast = one.atLeast;
    ++lists[one.alternative].count;
  }
  const Request* next = requests.data();
  for (RequestList& list : lists) {
    list.requests = next;
    next += list.count;
  }
}

AsyncWaits::~AsyncWaits() = default;

AsyncWaits::Ended AsyncWaits::Start(std::unique_ptr<AsyncWait>& wait) {
  if (m_timer == nullptr) {
    m_stoppedOnTimer = std::make_shared<bool>(false);
    // Not left until the thread runs its body: on Windows a thread that has
    // not begun yet still waits for the loader lock, under which a plugin's
    // FreeLibrary destroys the broker, and Stop waits for the thread.
    auto begun = std::make_shared<std::promise<void>>();
    std::future<void> running = begun->get_future();
    m_timer = std::make_unique<Internal::WorkerThread>(
        [this, begun] {
          begun->set_value();
          Time();
        },
        reinterpret_cast<const void*>(&Complete));
    running.wait();
  }
  Ended ended(*this);
  if (m_granter.TryToEnd(*wait)) {
    End(*wait.release(), ended);
    return ended;
  }
  const bool again = m_granter.Joining(*wait);
  if (wait->deadline != std::chrono::steady_clock::time_point::max()) {
    m_deadlines.Add(*wait);
    if (m_deadlines.Soonest() == wait.get()) {
      m_timerWake.Wake();
    }
  }
  wait->queued = true;
  for (std::size_t position = 0; position < kQueuedKinds; ++position) {
    m_asking[position] += (wait->kinds >> position) & 1u;
  }
  AsyncWait& queued = *wait.release();
  m_waiters.Join(queued);
  if ((again || m_granter.EndsAtOnce(queued)) && m_granter.TryToEnd(queued)) {
    End(queued, ended);
  }
  return ended;
}

void AsyncWaits::ServeReady(std::unique_lock<std::recursive_mutex>& lock) noexcept {
  Ended ended = EndReady();
  lock.unlock();
  ended.Post();
}

AsyncWaits::Ended AsyncWaits::EndReady() noexcept {
  Ended ended(*this);
  while (QueuedWait* const ready = m_waiters.PopReady()) {
    auto& wait = static_cast<AsyncWait&>(*ready);
    // A wait that cannot end yet is off the ready list but still queued, until it is made ready
    // again. An expired one always ends here, so none is stranded after Time takes it out of the
    // heap.
    if (m_granter.TryToEnd(wait)) {
      End(wait, ended);
    }
  }
  return ended;
}

void AsyncWaits::End(AsyncWait& wait, Ended& ended) noexcept {
  if (wait.queued) {
    wait.queued = false;
    for (std::size_t position = 0; position < kQueuedKinds; ++position) {
      m_asking[position] -= (wait.kinds >> position) & 1u;
    }
    m_waiters.Leave(wait);
    m_granter.Left(wait);
  }
  m_deadlines.Remove(wait);
  wait.turn = m_turns.Take();
  AppendWait(ended.m_first, ended.m_last, wait, EndingLink);
}

unsigned int AsyncWaits::AskedKinds() const noexcept {
  unsigned int kinds = 0;
  for (std::size_t position = 0; position < kQueuedKinds; ++position) {
    kinds |= m_asking[position] != 0 ? 1u << position : 0;
  }
  return kinds;
}

AsyncWaits::Ended& AsyncWaits::Ended::operator=(Ended&& other) noexcept {
  // An empty source may have no owner; keeping the present one lets waits already listed here
  // still be posted.
  if (other.m_owner != nullptr) {
    m_owner = other.m_owner;
  }
  while (AsyncWait* const wait = PopFirst(other.m_first, other.m_last)) {
    AppendWait(m_first, m_last, *wait, EndingLink);
  }
  return *this;
}

void AsyncWaits::Ended::PostEach() noexcept {
  // Each wait is popped before it is posted, because PostOne links it into another list and its
  // completion may delete it before PostOne returns.
  while (AsyncWait* const wait = PopFirst(m_first, m_last)) {
    m_owner->PostOne(*wait);
  }
}

void AsyncWaits::PostOne(AsyncWait& wait) noexcept {
  // Released once the turn has ended: its return takes a turn of its own.
  boost::intrusive_ptr<CapacityBroker::BusyResource> unannounced;
  {
    PostingTurns::Turn turn(std::move(wait.turn));
    turn.Wait();
    if (wait.grant.handle != nullptr) {
      try {
        m_granter.Announce(wait);
      } catch (...) {
        // As a Take whose OnTaken could not be posted: the handle dies and
        // the wait completes with the failure.
        unannounced = std::move(wait.grant.handle);
        wait.grant = CapacityBroker::Grant();
        wait.refusal = std::current_exception();
      }
    }
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    AppendWait(m_firstPosted, m_lastPosted, wait, EndingLink);
    lock.unlock();
    try {
      m_granter.Post([this, lock = &m_lock, posted = &wait] {
        {
          std::lock_guard<std::recursive_mutex> guard(*lock);
          // Once taken back, the waits are no longer the owner's, which
          // may be gone.
          if (!posted->takenBack) {
            UnlinkWait(m_firstPosted, m_lastPosted, *posted, EndingLink);
          }
        }
        Complete(posted);
      });
    } catch (...) {
      LOG(ERROR) << "A wait's completion could not be posted; it runs on the broker's timing thread";
      if (wait.grant.handle != nullptr) {
        unannounced = std::move(wait.grant.handle);
        wait.grant = CapacityBroker::Grant();
      }
      wait.refusal = std::current_exception();
      lock.lock();
      UnlinkWait(m_firstPosted, m_lastPosted, wait, EndingLink);
      AppendWait(m_firstRefused, m_lastRefused, wait, EndingLink);
      m_timerWake.Wake();
    }
  }
}

void AsyncWaits::Complete(AsyncWait* wait) noexcept {
  try {
    // The grant is moved out, so the callback decides how long the units stay held. Callers must
    // have unlinked the wait, and must not touch it afterwards.
    wait->completion(std::move(wait->grant), wait->refusal);
  } catch (...) {
    LOG(ERROR) << "A wait's completion threw; the exception is dropped";
  }
  delete wait;
}

void AsyncWaits::Stop(const std::exception_ptr& refusal) noexcept {
  std::unique_lock<std::recursive_mutex> lock(m_lock);
  m_stopping = true;
  m_timerWake.Wake();
  lock.unlock();
  if (m_timer != nullptr) {
    if (m_timer->IsCurrent()) {
      // Inside a completion that the timing thread runs: it must not touch
      // this object once that completion returns.
      *m_stoppedOnTimer = true;
      m_timer->LetGo();
    } else {
      m_timer->Wait();
    }
  }
  lock.lock();
  // A TakeFor still queued runs in a completion or a handler, which the
  // broker's destruction woke to be refused: it leaves on its own.
  Ended ended(*this);
  while (QueuedWait* const waiter = m_waiters.AnyAsyncWaiter()) {
    auto& wait = static_cast<AsyncWait&>(*waiter);
    wait.refusal = refusal;
    End(wait, ended);
  }
  while (m_waiters.PopReady() != nullptr) {
  }
  lock.unlock();
  ended.Post();
  lock.lock();
  // Completions posted and not run: they run after the broker is gone, so
  // they hand no handle on. Their units go back now, under the lock: nobody
  // else holds a posting turn, so the returns' turns come at once.
  while (AsyncWait* const wait = PopFirst(m_firstPosted, m_lastPosted)) {
    wait->takenBack = true;
    if (wait->grant.handle != nullptr) {
      wait->grant = CapacityBroker::Grant();
      wait->refusal = refusal;
    }
  }
  lock.unlock();
  while (AsyncWait* const wait = PopFirst(m_firstRefused, m_lastRefused)) {
    Complete(wait);
  }
}

void AsyncWaits::Time() noexcept {
  std::unique_lock<std::recursive_mutex> lock(m_lock);
  // Its own share: it outlives this object.
  const std::shared_ptr<bool> stoppedHere = m_stoppedOnTimer;
  while (!m_stopping) {
    if (AsyncWait* const refused = PopFirst(m_firstRefused, m_lastRefused)) {
      lock.unlock();
      Complete(refused);
      if (*stoppedHere) {
        return;
      }
      lock.lock();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    bool expired = false;
    while (AsyncWait* const soonest = m_deadlines.Soonest()) {
      if (soonest->deadline > now) {
        break;
      }
      m_deadlines.Remove(*soonest);
      soonest->expired = true;
      m_waiters.MakeReady(*soonest);
      expired = true;
    }
    if (expired) {
      ServeReady(lock);
      lock.lock();
      continue;
    }
    // A copy: the wait may end and go while this sleeps.
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    if (const AsyncWait* const soonest = m_deadlines.Soonest()) {
      until = soonest->deadline;
    }
    m_timerWake.SleepUntil(lock, until);
  }
}

}  // namespace Core
}  // namespace Quendix
