#include "Core/Farm/FarmAsyncWaits.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <boost/throw_exception.hpp>

#include "Core/CapacityBroker/TakeCancelled.h"
#include "Core/Farm/FarmTable.h"
#include "Core/Farm/FarmUnavailable.h"
#include "Core/Host/NotEnoughResource.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

struct FarmAsyncWaits::Wait {
  std::chrono::steady_clock::time_point deadline;
  FarmCancellation* cancellation = nullptr;
  FarmCancellation::Wakers::iterator waker;
  // What the wait sleeps past, and the watch's break it tried after.
  std::int64_t sleepRevision = 0;
  std::uint64_t breaksSeen = 0;
  // How it ended: the grant's list, or the refusal.
  std::size_t alternative = 0;
  std::exception_ptr refusal;
  std::vector<std::vector<Request>> alternatives;
  std::vector<std::string> kinds;  // of every alternative
  Done done;
  Outcome refused;  // the preferred list's last answer
  Outcome grant;
  // Its place in the queue, made at the first try (a lease may be granted).
  QueuedWait queued;
  bool waits = false;  // a positive timeout
  bool hooked = false;
  bool prepared = false;
  bool heldBack = false;
  bool granted = false;
};

namespace {

template <typename Error>
std::exception_ptr Thrown(Error error, const std::string& why) {
  try {
    BOOST_THROW_EXCEPTION(error << TagDescription(why));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

FarmAsyncWaits::FarmAsyncWaits(FarmTable& table) : m_table(table) {}

FarmAsyncWaits::~FarmAsyncWaits() = default;

void FarmAsyncWaits::Add(std::vector<std::vector<Request>> alternatives, std::chrono::nanoseconds timeout, Done done,
                         FarmCancellation* cancellation) {
  auto wait = std::make_shared<Wait>();
  std::set<std::string> kinds;
  for (const std::vector<Request>& list : alternatives) {
    for (const Request& request : list) {
      kinds.insert(request.type);
    }
  }
  wait->kinds.assign(kinds.begin(), kinds.end());
  wait->alternatives = std::move(alternatives);
  wait->waits = timeout.count() > 0;
  const auto now = std::chrono::steady_clock::now();
  wait->deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                       ? std::chrono::steady_clock::time_point::max()
                       : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  wait->cancellation = cancellation;
  wait->done = std::move(done);
  if (cancellation != nullptr) {
    // Hooked before the wait is listed, so that whoever ends it unhooks it;
    // a Cancel before it is listed is seen by the pass that the kick below
    // brings.
    wait->waker = cancellation->Add([this] { m_table.Watch().Kick(); });
    wait->hooked = true;
  }
  bool closed = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    closed = m_closed;
    if (!closed) {
      m_waits.push_back(wait);
    }
  }
  if (closed) {
    wait->refusal = Thrown(TakeCancelled(), "the farm budget was destroyed");
    Finish(*wait);
    return;
  }
  m_table.Watch().Start();
  m_table.Watch().Kick();
}

bool FarmAsyncWaits::Step(Wait& wait, std::chrono::steady_clock::time_point now) {
  const auto leave = [&](std::exception_ptr refusal) {
    if (wait.prepared) {
      m_table.Dequeue(wait.queued);
    }
    wait.refusal = std::move(refusal);
    return true;
  };
  if (wait.cancellation != nullptr && wait.cancellation->IsCancelled()) {
    return leave(Thrown(TakeCancelled(), "the wait was cancelled"));
  }
  if (wait.prepared && wait.queued.lease->Lost()) {
    return leave(
        Thrown(FarmUnavailable(), "The farm lease of this process was lost while it waited; nothing was taken."));
  }
  // A break of the watch is met by a try, which asks etcd: refused when no
  // member answers, else the wait sleeps on until the stream is back.
  const std::uint64_t breaks = m_table.Watch().Broken();
  const bool probe = wait.prepared && breaks != 0 && breaks != wait.breaksSeen;
  wait.breaksSeen = breaks != 0 ? breaks : wait.breaksSeen;
  const bool due =
      !wait.prepared || probe || now >= wait.deadline ||
      m_table.Watch().ChangedAfter(wait.sleepRevision, wait.heldBack ? std::vector<std::string>() : wait.kinds);
  if (!due) {
    return false;
  }
  try {
    if (!wait.prepared) {
      std::vector<Request> every;
      for (const std::vector<Request>& list : wait.alternatives) {
        every.insert(every.end(), list.begin(), list.end());
      }
      wait.queued = m_table.PrepareWait(every, wait.alternatives.size() == 1);
      wait.prepared = true;
    } else if (m_table.Handed(wait.queued, wait.grant)) {
      // A give-back handed it its grant, in its transaction.
      wait.granted = true;
      return true;
    }
    bool never = true;
    bool heldBack = true;
    std::int64_t sleepRevision = std::numeric_limits<std::int64_t>::max();
    for (std::size_t at = 0; at < wait.alternatives.size(); ++at) {
      // A wait that does not wait takes no place in the queue.
      Outcome outcome = m_table.TryGrant(wait.alternatives[at], true, wait.waits ? &wait.queued : nullptr);
      if (outcome.what == Outcome::What::kGranted) {
        wait.granted = true;
        wait.grant = std::move(outcome);
        wait.alternative = at;
        return true;
      }
      if (at == 0) {
        wait.refused = outcome;
      }
      if (outcome.what != Outcome::What::kNever) {
        never = false;
        heldBack = heldBack && outcome.what == Outcome::What::kHeldBack;
        sleepRevision = std::min(sleepRevision, outcome.revision);
      }
    }
    if (never || !wait.waits || now >= wait.deadline) {
      return leave(Refusal(wait.alternatives.front(), wait.refused));
    }
    wait.heldBack = heldBack;
    wait.sleepRevision = sleepRevision;
    return false;
  } catch (const EtcdError& error) {
    return leave(Thrown(FarmUnavailable(), error.what()));
  } catch (...) {
    return leave(std::current_exception());
  }
}

void FarmAsyncWaits::Finish(Wait& wait) {
  if (wait.hooked) {
    wait.cancellation->Remove(wait.waker);
    wait.hooked = false;
  }
  Done done = std::move(wait.done);
  done(wait.granted ? &wait.grant : nullptr, wait.alternative, wait.refusal);
}

std::chrono::steady_clock::time_point FarmAsyncWaits::Drive() {
  std::list<std::shared_ptr<Wait>> waits;
  bool closed = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_waits.empty()) {
      return std::chrono::steady_clock::time_point::max();
    }
    waits.swap(m_waits);
    closed = m_closed;
    m_driving = true;
    m_driver = std::this_thread::get_id();
  }
  const auto now = std::chrono::steady_clock::now();
  std::list<std::shared_ptr<Wait>> going;
  for (auto at = waits.begin(); at != waits.end();) {
    Wait& wait = **at;
    if (closed) {
      if (wait.prepared) {
        m_table.Dequeue(wait.queued);
      }
      wait.refusal = Thrown(TakeCancelled(), "the farm budget was destroyed");
    }
    if (closed || Step(wait, now)) {
      Finish(wait);
      at = waits.erase(at);
    } else {
      ++at;
    }
  }
  auto next = std::chrono::steady_clock::time_point::max();
  std::list<std::shared_ptr<Wait>> refused;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_closed) {
      refused.swap(waits);
    } else {
      m_waits.splice(m_waits.begin(), waits);
      for (const std::shared_ptr<Wait>& wait : m_waits) {
        // One added during the pass is tried at once.
        next = std::min(next, wait->prepared ? wait->deadline : now);
      }
    }
  }
  // Closed during the pass: Close waits for these to be told.
  for (const std::shared_ptr<Wait>& wait : refused) {
    if (wait->prepared) {
      m_table.Dequeue(wait->queued);
    }
    wait->refusal = Thrown(TakeCancelled(), "the farm budget was destroyed");
    Finish(*wait);
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_driving = false;
    m_driver = std::thread::id();
  }
  m_passEnded.notify_all();
  return next;
}

void FarmAsyncWaits::Close() {
  std::list<std::shared_ptr<Wait>> waits;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_closed = true;
    waits.swap(m_waits);
    if (m_driver != std::this_thread::get_id()) {
      m_passEnded.wait(hold, [this] { return !m_driving; });
    }
  }
  for (const std::shared_ptr<Wait>& wait : waits) {
    if (wait->prepared) {
      m_table.Dequeue(wait->queued);
    }
    wait->refusal = Thrown(TakeCancelled(), "the farm budget was destroyed");
    Finish(*wait);
  }
}

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix
