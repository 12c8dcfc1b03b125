// PendingTake is one waiting grant under way, in any of its forms: a
// blocking TakeFor or TakeFirstFor on a thread of its own (BackgroundWait),
// or a TakeAsync or TakeFirstAsync (AsyncTake). A test starts it, acts while
// it waits, then collects the grant or what it was refused with; Settled
// tells when every such wait of a test is either over or counted among the
// broker's waiters.
//
//   test_support::AsyncTake waiter(*broker, {{{IComputingResource::NVENC, 2}}}, std::chrono::seconds(60),
//                                  test_support::Form::kFirst);
//   ASSERT_TRUE(test_support::SettleWithin(*broker, {&waiter}, kBound));
//   held.reset();
//   const CapacityBroker::Grant granted = waiter.Get(kBound);
//
// A wait that does not end within the bound that Get is given fails the
// test; it is then cancelled, and should even that not end it within the
// bound again, the process aborts rather than hang. The broker must outlive
// the object, whose destruction cancels a wait still under way (and, for an
// asynchronous one, waits for its completion). Call the members from the
// test's own thread.
#ifndef QUENDIX_TESTS_PENDINGTAKE_H
#define QUENDIX_TESTS_PENDINGTAKE_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "SettledWaits.h"

namespace test_support {

// A copy of the refusal in `refusal`, of the same class with the same
// details, made by the caller's thread and referred to by it alone. A
// refusal that the library passes on is also referred to by the broker,
// which lets it go on its own threads; ThreadSanitizer sees no order between
// reading such a shared exception and its destruction elsewhere, since the
// count of references to it is kept in the uninstrumented C++ runtime.
inline std::exception_ptr OwnCopy(const std::exception_ptr& refusal) {
  using Quendix::TagDescription;
  using Quendix::Core::ComputingResourceException;
  try {
    std::rethrow_exception(refusal);
  } catch (const Quendix::Core::NotEnoughResource& e) {
    Quendix::Core::NotEnoughResource copy;
    if (const auto* type = boost::get_error_info<ComputingResourceException::TagResourceType>(e)) {
      copy << ComputingResourceException::TagResourceType(*type);
    }
    if (const auto* amount = boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e)) {
      copy << ComputingResourceException::TagRequestedAmount(*amount);
    }
    if (const auto* free = boost::get_error_info<ComputingResourceException::TagFreeAmount>(e)) {
      copy << ComputingResourceException::TagFreeAmount(*free);
    }
    if (const auto* capacity = boost::get_error_info<ComputingResourceException::TagCapacity>(e)) {
      copy << ComputingResourceException::TagCapacity(*capacity);
    }
    if (const auto* description = boost::get_error_info<TagDescription>(e)) {
      copy << TagDescription(*description);
    }
    return std::make_exception_ptr(copy);
  } catch (const Quendix::Core::TakeCancelled& e) {
    Quendix::Core::TakeCancelled copy;
    if (const auto* description = boost::get_error_info<TagDescription>(e)) {
      copy << TagDescription(*description);
    }
    return std::make_exception_ptr(copy);
  } catch (const Quendix::Core::BrokerClosed&) {
    return std::make_exception_ptr(Quendix::Core::BrokerClosed());
  } catch (const std::bad_alloc&) {
    return std::make_exception_ptr(std::bad_alloc());
  } catch (...) {
    return std::current_exception();
  }
}

using Alternatives = std::vector<std::vector<Quendix::Core::Request>>;

// Which call a wait makes: of its only list (TakeFor, TakeAsync), or of its
// alternatives (TakeFirstFor, TakeFirstAsync).
enum class Form { kList, kFirst };

class PendingTake {
 public:
  using Grant = Quendix::Core::CapacityBroker::Grant;

  PendingTake(const PendingTake&) = delete;
  PendingTake& operator=(const PendingTake&) = delete;
  virtual ~PendingTake() = default;

  const Alternatives& Lists() const { return m_alternatives; }

  // Whether the wait has ended: returned, thrown or completed.
  virtual bool Done() const = 0;

  // Cancels the wait, if it is still under way.
  void Cancel() { Cancellation().Cancel(); }

  // The grant, or what the wait was refused with, thrown; see the header's
  // opening for a wait that does not end within `bound`. Call it once.
  Grant Get(std::chrono::seconds bound) {
    if (!WaitFor(bound)) {
      ADD_FAILURE() << "the wait did not end within " << bound.count() << " s";
      Cancel();
      if (!WaitFor(bound)) {
        std::fflush(stdout);
        std::abort();
      }
    }
    return Collect();
  }

 protected:
  explicit PendingTake(Alternatives alternatives) : m_alternatives(std::move(alternatives)) {}

  virtual Quendix::Core::TakeCancellation& Cancellation() = 0;
  // Whether the wait ended within `bound`.
  virtual bool WaitFor(std::chrono::seconds bound) = 0;
  // Once ended: the grant, or the refusal thrown.
  virtual Grant Collect() = 0;

  const Alternatives m_alternatives;
};

// A TakeFor (of the only list) or a TakeFirstFor on a thread of its own.
class BackgroundWait final : public PendingTake {
 public:
  BackgroundWait(Quendix::Core::CapacityBroker& broker, Alternatives alternatives, std::chrono::nanoseconds timeout,
                 Form form)
      : PendingTake(std::move(alternatives)), m_result(std::async(std::launch::async, [&broker, this, timeout, form] {
          if (form == Form::kList) {
            return Grant{broker.TakeFor(m_alternatives.at(0), timeout, &m_cancellation), 0};
          }
          return broker.TakeFirstFor(m_alternatives, timeout, &m_cancellation);
        })) {}
  // Cancels the call if it still waits, and waits for it to end.
  ~BackgroundWait() override { m_cancellation.Cancel(); }

  bool Done() const override { return m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  Quendix::Core::TakeCancellation& Cancellation() override { return m_cancellation; }
  bool WaitFor(std::chrono::seconds bound) override { return m_result.wait_for(bound) == std::future_status::ready; }
  Grant Collect() override { return m_result.get(); }

  Quendix::Core::TakeCancellation m_cancellation;
  // Last: the thread reads the members above.
  std::future<Grant> m_result;
};

// A TakeAsync (of the only list) or a TakeFirstAsync, started by the
// constructor, which passes on what the call throws. Its completion keeps
// what it was given and on which thread it ran; a second call of it fails
// the test. It uses a cancellation of its own unless given one, which must
// then outlive the completion.
class AsyncTake final : public PendingTake {
 public:
  AsyncTake(Quendix::Core::CapacityBroker& broker, Alternatives alternatives, std::chrono::nanoseconds timeout,
            Form form, Quendix::Core::TakeCancellation* cancellation = nullptr)
      : PendingTake(std::move(alternatives)),
        m_state(std::make_shared<State>()),
        m_cancellation(cancellation != nullptr ? cancellation : &m_state->cancellation) {
    // The completion holds the state, with the cancellation, until it has
    // run, however long this object lives.
    std::shared_ptr<State> state = m_state;
    Quendix::Core::CapacityBroker::Completion completion = [state](Grant grant, std::exception_ptr refusal) {
      std::lock_guard<std::mutex> lock(state->mutex);
      EXPECT_EQ(++state->calls, 1) << "a completion ran again";
      state->grant = std::move(grant);
      state->refusal = refusal ? OwnCopy(refusal) : nullptr;
      state->thread = std::this_thread::get_id();
      state->ended.notify_all();
    };
    if (form == Form::kList) {
      broker.TakeAsync(m_alternatives.at(0), timeout, std::move(completion), m_cancellation);
    } else {
      broker.TakeFirstAsync(m_alternatives, timeout, std::move(completion), m_cancellation);
    }
  }
  // Cancels the wait if it is still under way, and waits for its completion.
  ~AsyncTake() override {
    Cancel();
    if (!WaitFor(std::chrono::seconds(30))) {
      ADD_FAILURE() << "a cancelled wait did not complete";
      std::fflush(stdout);
      std::abort();
    }
  }

  bool Done() const override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->calls != 0;
  }

  // The thread that ran the completion, once it has.
  std::thread::id CompletionThread() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->thread;
  }

 private:
  struct State {
    Quendix::Core::TakeCancellation cancellation;
    mutable std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex:
    int calls = 0;
    Grant grant;
    std::exception_ptr refusal;
    std::thread::id thread;
  };

  Quendix::Core::TakeCancellation& Cancellation() override { return *m_cancellation; }
  bool WaitFor(std::chrono::seconds bound) override {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->ended.wait_for(lock, bound, [this] { return m_state->calls != 0; });
  }
  Grant Collect() override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->refusal) {
      std::rethrow_exception(OwnCopy(m_state->refusal));
    }
    return std::move(m_state->grant);
  }

  const std::shared_ptr<State> m_state;
  Quendix::Core::TakeCancellation* const m_cancellation;
};

// Starts a wait of `alternatives` in the form given: asynchronous or
// blocking, of the only list or of alternatives.
inline std::unique_ptr<PendingTake> StartWait(Quendix::Core::CapacityBroker& broker, Alternatives alternatives,
                                              std::chrono::nanoseconds timeout, bool async, Form form) {
  if (async) {
    return std::make_unique<AsyncTake>(broker, std::move(alternatives), timeout, form);
  }
  return std::make_unique<BackgroundWait>(broker, std::move(alternatives), timeout, form);
}

// Whether each of `waits` is either done or waiting (see SettledWaits.h).
inline bool Settled(const Quendix::Core::CapacityBroker& broker, const std::vector<const PendingTake*>& waits) {
  return AllSettled(broker, waits, [](const PendingTake& wait) -> const Alternatives& { return wait.Lists(); });
}

// Waits, polling the snapshot, until Settled holds; fails after `bound`.
inline ::testing::AssertionResult SettleWithin(const Quendix::Core::CapacityBroker& broker,
                                               const std::vector<const PendingTake*>& waits,
                                               std::chrono::seconds bound) {
  return SettledWithin([&] { return Settled(broker, waits); }, bound, "the waits");
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_PENDINGTAKE_H
