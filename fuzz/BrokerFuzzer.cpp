// A stateful fuzzer of the broker. Each input is a little program of grants
// (of lists and of alternatives, at once, waiting briefly, and without a
// thread), releases (also of shared handles and on other threads),
// subscriptions and god mode. Every step is checked against a model of the unit counts (also as
// the usage snapshot shows them) and of the notifications that each
// subscriber must hear; any difference aborts.
// Each input gets a broker of its own and ends with every unit given back.
//
// Encoding: one byte picks the operation, the bytes after it its arguments;
// a missing byte reads as 0. A request is three bytes: the kind (one of the
// five kinds, or a name the table lacks), the amount (chosen from a table of
// boundary values, some relative to the kind's free count), and a byte whose
// low bit is allowPartial and whose other bits fill resourceIndex, which the
// broker must ignore. Alternatives are a byte whose count (modulo 3, plus one)
// says how many lists follow, each a byte with its number of requests and
// then the requests. An asynchronous wait reads a byte first that says how it
// waits: given no time, cancelled before it begins, or given an hour and
// cancelled once begun.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/Host/PlatformQueries.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::ComputingResourceException;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::IComputingResource;
using Quendix::Core::NotEnoughResource;
using Quendix::Core::Request;
using Quendix::Core::TakeCancellation;
using Quendix::Core::TakeCancelled;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

constexpr std::size_t kKinds = 5;
// Bounds the work of one input, and keeps memory flat on long inputs.
constexpr std::size_t kMaxSlots = 32;
constexpr std::size_t kMaxRequests = 6;
// Generous: sanitizers slow the notification thread down a lot.
constexpr auto kDeliveryTimeout = std::chrono::seconds(30);

[[noreturn]] void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: broker and model disagree: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, what, detail)     \
  do {                                          \
    if (!(condition)) {                         \
      Fail(__FILE__, __LINE__, what, (detail)); \
    }                                           \
  } while (false)

std::string Describe(const std::vector<Request>& records) {
  std::ostringstream out;
  out << "[";
  for (const Request& record : records) {
    out << " {\"" << record.type << "\" " << record.amount << (record.allowPartial ? " partial" : "") << " @"
        << record.resourceIndex << "}";
  }
  out << " ]";
  return out.str();
}

// The names a request may carry: the table's kinds in table order, then
// names that must match nothing (empty, another case, a trailing NUL).
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {IComputingResource::CPU,
                                                 IComputingResource::NVENC,
                                                 IComputingResource::IM,
                                                 IComputingResource::VT_HW,
                                                 IComputingResource::AMFENC,
                                                 "",
                                                 "cpu",
                                                 IComputingResource::CPU + std::string(1, '\0'),
                                                 "GPU"};
  return names;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  bool Empty() const { return m_pos == m_size; }
  std::uint8_t Next() { return Empty() ? 0 : m_data[m_pos++]; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

struct Event {
  bool taken;  // OnTaken, else OnFreed
  std::vector<Request> records;

  bool operator==(const Event& other) const { return taken == other.taken && records == other.records; }
};

std::string Describe(const std::vector<Event>& events, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < events.size(); ++i) {
    out += (events[i].taken ? "  taken " : "  freed ") + Describe(events[i].records) + "\n";
  }
  return out;
}

// A subscriber that keeps what it hears. The fuzzing thread alone writes
// m_expected; the notification thread writes m_heard under m_mutex.
class Recorder : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>& records) override { Hear({true, records}); }
  void OnFreed(const std::vector<Request>& records) override { Hear({false, records}); }

  void Expect(const Event& event) { m_expected.push_back(event); }

  // Waits for as many events as expected, then compares those that came
  // since the last check. Every event is expected before this runs, so one
  // more heard than expected is a fault too.
  void Check() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool arrived = m_cv.wait_for(lock, kDeliveryTimeout, [&] { return m_heard.size() >= m_expected.size(); });
    const auto from = static_cast<std::ptrdiff_t>(m_checked);
    FUZZ_CHECK(arrived && m_heard.size() == m_expected.size() &&
                   std::equal(m_expected.begin() + from, m_expected.end(), m_heard.begin() + from),
               arrived ? "a subscriber heard other notifications than expected" : "notifications did not arrive",
               "since the last check, expected:\n" + Describe(m_expected, m_checked) + "heard:\n" +
                   Describe(m_heard, m_checked));
    m_checked = m_expected.size();
  }

 private:
  void Hear(Event event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heard.push_back(std::move(event));
    m_cv.notify_all();
  }

  std::vector<Event> m_expected;
  std::size_t m_checked = 0;  // events of both lists already compared
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_heard;  // guarded by m_mutex
};

// A thread that drops the handles given to it, one at a time, while the
// giver waits: the last reference then goes, and Free runs, off the fuzzing
// thread. It lives for the whole process, since starting a thread per
// release would cost more than the rest of an input.
class Releaser {
 public:
  static Releaser& Instance() {
    static Releaser releaser;
    return releaser;
  }

  void Release(Handle handle) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_handle = std::move(handle);
    m_cv.notify_all();
    const bool done = m_cv.wait_for(lock, kDeliveryTimeout, [&] { return !m_handle; });
    FUZZ_CHECK(done, "the releasing thread did not release", "");
  }

 private:
  Releaser() : m_thread([this] { Run(); }) {}

  ~Releaser() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [&] { return m_stop || m_handle; });
      if (m_stop) {
        return;
      }
      // Dropped under the lock, so the giver cannot return before Free has.
      m_handle.reset();
      m_cv.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  Handle m_handle;      // guarded by m_mutex
  bool m_stop = false;  // guarded by m_mutex
  std::thread m_thread;
};

// What the model predicts of one Take.
struct Outcome {
  bool granted = true;
  std::vector<Request> records;             // when granted
  std::array<unsigned int, kKinds> free{};  // the free counts after it, when granted
  std::string failedType;                   // when refused
  unsigned int failedAmount = 0;
  unsigned int failedFree = 0;  // the refused kind's free units then
  unsigned int failedCapacity = 0;
  std::size_t alternative = 0;  // the list granted, of alternatives
  bool cancelled = false;       // ends with TakeCancelled, nothing taken
};

// What one asynchronous wait's completion was given, and how often it ran.
struct Completed {
  std::mutex mutex;
  std::condition_variable ran;
  int calls = 0;  // guarded by mutex, as the two below
  CapacityBroker::Grant grant;
  std::exception_ptr refusal;
};

// A live handle as the model sees it.
struct Grant {
  std::vector<Request> records;
  bool noFree;
  unsigned int references;
};

class Session {
 public:
  Session(const std::uint8_t* data, std::size_t size) : m_in(data, size) {}

  void Run() {
    m_broker.reset(new CapacityBroker);
    CheckCapacities();
    while (!m_in.Empty()) {
      Step();
    }
    Finish();
  }

 private:
  // Lists and single releases have two codes each, to come twice as often.
  enum Op : std::uint8_t {
    kTakeList,
    kTakeList2,
    kTakeOne,
    kRelease,
    kRelease2,
    kCopy,
    kReleaseOnThread,
    kSubscribe,
    kUnsubscribe,
    kCheck,
    kReleaseAll,
    kGodMode,
    kTakeFirst,
    kTakeFirstFor,
    kTakeAsync,
    kTakeFirstAsync,
    kOpCount
  };

  // How an asynchronous wait waits.
  enum class AsyncWay { kNoTime, kCancelledFirst, kCancelledOnceBegun };

  void CheckCapacities() {
    const std::array<unsigned int, kKinds> capacity = {std::thread::hardware_concurrency(), 2, 2, 1,
                                                       Quendix::Core::IsWindows8OrGreater() ? 16u : 1u};
    for (std::size_t i = 0; i < Names().size(); ++i) {
      const unsigned int expected = i < kKinds ? capacity[i] : 0;
      const unsigned int answered = m_broker->GetMaxResource(Names()[i]);
      FUZZ_CHECK(answered == expected, "GetMaxResource",
                 "\"" + Names()[i] + "\": " + std::to_string(answered) + " for " + std::to_string(expected));
    }
    m_capacity = capacity;
    m_free = capacity;
  }

  void Step() {
    const unsigned int op = m_in.Next() % kOpCount;
    switch (op) {
      case kTakeList:
      case kTakeList2: {
        const std::uint8_t count = m_in.Next();
        std::vector<Request> requests(count % (kMaxRequests + 1));
        for (Request& request : requests) {
          request = ReadRequest();
        }
        // The count's top bit picks how the second code waits.
        Take(requests, op == kTakeList       ? Via::kTake
                       : (count & 0x80) != 0 ? Via::kTakeForBriefWait
                                             : Via::kTakeForNoWait);
        break;
      }
      case kTakeOne:
        Take({ReadRequest()}, Via::kTakeOne);
        break;
      case kRelease:
      case kRelease2:
        if (!m_slots.empty()) {
          Release(m_in.Next() % m_slots.size());
        }
        break;
      case kCopy:
        if (!m_slots.empty()) {
          const std::size_t slot = m_in.Next() % m_slots.size();
          ++m_grants.at(m_slots[slot].get()).references;
          Keep(m_slots[slot]);
        }
        break;
      case kReleaseOnThread:
        if (!m_slots.empty()) {
          Release(m_in.Next() % m_slots.size(), true);
        }
        break;
      case kSubscribe:
      case kUnsubscribe: {
        const bool subscribe = op == kSubscribe;
        const std::size_t which = m_in.Next() % (m_recorders.size() + 1);
        // One past the recorders stands for null, which changes nothing.
        Recorder* recorder = which < m_recorders.size() ? &m_recorders[which] : nullptr;
        if (subscribe) {
          m_broker->GetEventPublisher().Subscribe(recorder);
        } else {
          m_broker->GetEventPublisher().Unsubscribe(recorder);
        }
        if (recorder != nullptr) {
          m_subscribed[which] = subscribe;
        }
        break;
      }
      case kCheck:
        CheckNotifications();
        break;
      case kReleaseAll:
        ReleaseAll();
        break;
      case kGodMode:
        // Rarely, since god mode hides the counts from the model for good.
        if (m_in.Next() == 0xff) {
          m_broker->SetGodMode();
          m_godMode = true;
        }
        break;
      case kTakeFirst:
      case kTakeFirstFor: {
        const std::uint8_t count = m_in.Next();
        const std::vector<std::vector<Request>> alternatives = ReadAlternatives(count);
        TakeFirst(alternatives, op == kTakeFirst      ? Via::kTake
                                : (count & 0x80) != 0 ? Via::kTakeForBriefWait
                                                      : Via::kTakeForNoWait);
        break;
      }
      case kTakeAsync:
      case kTakeFirstAsync: {
        const auto way = static_cast<AsyncWay>(m_in.Next() % 3);
        std::vector<std::vector<Request>> alternatives = ReadAlternatives(m_in.Next());
        if (op == kTakeAsync) {
          alternatives.resize(1);
        }
        TakeAsync(alternatives, op == kTakeFirstAsync, way);
        break;
      }
    }
  }

  std::vector<std::vector<Request>> ReadAlternatives(std::uint8_t count) {
    std::vector<std::vector<Request>> alternatives(1 + count % 3);
    for (std::vector<Request>& requests : alternatives) {
      requests.resize(m_in.Next() % (kMaxRequests + 1));
      for (Request& request : requests) {
        request = ReadRequest();
      }
    }
    return alternatives;
  }

  Request ReadRequest() {
    const std::size_t name = m_in.Next() % Names().size();
    const std::uint8_t amount = m_in.Next();
    const std::uint8_t flags = m_in.Next();
    const unsigned int free = name < kKinds ? m_free[name] : 1;
    const unsigned int capacity = name < kKinds ? m_capacity[name] : 1;
    const std::array<unsigned int, 14> amounts = {
        0, 1, 2, 3, 4, 16, 17, free, free + 1, capacity, capacity + 1, 2147483648u, 4294967294u, 4294967295u};
    Request request;
    request.type = Names()[name];
    request.amount = amounts[amount % amounts.size()];
    request.allowPartial = (flags & 1) != 0;
    request.resourceIndex = flags >> 1;
    return request;
  }

  Outcome Predict(const std::vector<Request>& requests) const {
    Outcome outcome;
    outcome.free = m_free;
    for (const Request& request : requests) {
      const auto name = std::find(Names().begin(), Names().begin() + kKinds, request.type);
      const std::size_t kind = static_cast<std::size_t>(name - Names().begin());
      unsigned int amount = m_godMode ? 0 : request.amount;
      bool ok = kind < kKinds;
      if (ok && amount != 0) {
        unsigned int& free = outcome.free[kind];
        if (free == 0 || (amount > free && !request.allowPartial)) {
          ok = false;
        } else {
          amount = std::min(amount, free);
          free -= amount;
        }
      }
      if (!ok) {
        outcome.granted = false;
        outcome.failedType = request.type;
        outcome.failedAmount = amount;
        outcome.failedFree = kind < kKinds ? outcome.free[kind] : 0;
        outcome.failedCapacity = kind < kKinds ? m_capacity[kind] : 0;
        return outcome;
      }
      Request record = request;
      record.amount = m_godMode ? request.amount : amount;
      record.resourceIndex = static_cast<unsigned int>(kind);
      outcome.records.push_back(record);
    }
    return outcome;
  }

  // The first alternative that Predict grants, or the preferred one's
  // refusal.
  Outcome PredictFirst(const std::vector<std::vector<Request>>& alternatives) const {
    for (std::size_t position = 0; position < alternatives.size(); ++position) {
      Outcome outcome = Predict(alternatives[position]);
      if (outcome.granted) {
        outcome.alternative = position;
        return outcome;
      }
    }
    return Predict(alternatives.front());
  }

  // Whether the list could be granted with every unit free, as the broker
  // decides whether a wait may wait at all.
  bool CanEverBeMet(const std::vector<Request>& requests) const {
    std::array<unsigned int, kKinds> left = m_capacity;
    bool met = true;
    for (const Request& request : requests) {
      const auto name = std::find(Names().begin(), Names().begin() + kKinds, request.type);
      const std::size_t kind = static_cast<std::size_t>(name - Names().begin());
      if (kind >= kKinds) {
        return false;
      }
      if (request.amount == 0) {
        continue;
      }
      const unsigned int fewest = request.allowPartial ? std::max(request.atLeast, 1u) : request.amount;
      met = met && fewest <= std::min(request.amount, left[kind]);
      left[kind] -= std::min(request.amount, left[kind]);
    }
    return met;
  }

  // With no other thread to give units back, a waiting grant must answer as
  // Take does, whether it may not wait or its wait ends at once.
  enum class Via { kTake, kTakeOne, kTakeForNoWait, kTakeForBriefWait };

  Handle Call(const std::vector<Request>& requests, Via via) {
    switch (via) {
      case Via::kTake:
        return m_broker->Take(requests);
      case Via::kTakeOne:
        return m_broker->Take(requests.front());
      case Via::kTakeForNoWait:
        return m_broker->TakeFor(requests, std::chrono::seconds(0));
      case Via::kTakeForBriefWait:
        break;
    }
    return m_broker->TakeFor(requests, std::chrono::microseconds(1));
  }

  void Take(const std::vector<Request>& requests, Via via) {
    const Outcome outcome = Predict(requests);
    Handle handle;
    std::exception_ptr refusal;
    try {
      handle = Call(requests, via);
    } catch (const NotEnoughResource&) {
      refusal = std::current_exception();
    }
    Answered(outcome, requests, std::move(handle), refusal);
  }

  // TakeFirst, or TakeFirstFor given no time or a brief wait: all must answer
  // as TakeFirst, with nobody else waiting.
  void TakeFirst(const std::vector<std::vector<Request>>& alternatives, Via via) {
    const Outcome outcome = PredictFirst(alternatives);
    CapacityBroker::Grant grant;
    std::exception_ptr refusal;
    try {
      grant = via == Via::kTake            ? m_broker->TakeFirst(alternatives)
              : via == Via::kTakeForNoWait ? m_broker->TakeFirstFor(alternatives, std::chrono::seconds(0))
                                           : m_broker->TakeFirstFor(alternatives, std::chrono::microseconds(1));
    } catch (const NotEnoughResource&) {
      refusal = std::current_exception();
    }
    FUZZ_CHECK(refusal || grant.alternative == outcome.alternative, "the alternative granted",
               std::to_string(grant.alternative) + " for " + std::to_string(outcome.alternative));
    Answered(outcome, alternatives[outcome.alternative], std::move(grant.handle), refusal);
  }

  // An asynchronous wait, which completes (on the notification thread) with
  // what TakeFirst would answer now, unless cancelled: before it begins
  // always; once begun, when it waits, that is when nothing can be granted
  // now but some alternative could be once units come back.
  void TakeAsync(const std::vector<std::vector<Request>>& alternatives, bool first, AsyncWay way) {
    Outcome outcome = PredictFirst(alternatives);
    const bool mayWait = std::any_of(alternatives.begin(), alternatives.end(),
                                     [this](const std::vector<Request>& list) { return CanEverBeMet(list); });
    outcome.cancelled = way == AsyncWay::kCancelledFirst ||
                        (way == AsyncWay::kCancelledOnceBegun && !outcome.granted && mayWait && !m_godMode);
    const auto completed = std::make_shared<Completed>();
    m_completions.push_back(completed);
    TakeCancellation cancellation;
    if (way == AsyncWay::kCancelledFirst) {
      cancellation.Cancel();
    }
    const auto timeout = way == AsyncWay::kNoTime ? std::chrono::nanoseconds(0) : std::chrono::hours(1);
    CapacityBroker::Completion completion = [completed](CapacityBroker::Grant grant, std::exception_ptr refusal) {
      std::lock_guard<std::mutex> lock(completed->mutex);
      ++completed->calls;
      completed->grant = std::move(grant);
      completed->refusal = refusal;
      completed->ran.notify_all();
    };
    if (first) {
      m_broker->TakeFirstAsync(alternatives, timeout, std::move(completion), &cancellation);
    } else {
      m_broker->TakeAsync(alternatives.front(), timeout, std::move(completion), &cancellation);
    }
    if (way == AsyncWay::kCancelledOnceBegun) {
      cancellation.Cancel();
    }
    CapacityBroker::Grant grant;
    std::exception_ptr refusal;
    {
      // Waited for here: `cancellation` must outlive the completion.
      std::unique_lock<std::mutex> lock(completed->mutex);
      const bool ran = completed->ran.wait_for(lock, kDeliveryTimeout, [&] { return completed->calls != 0; });
      FUZZ_CHECK(ran, "an asynchronous wait did not complete", Describe(alternatives.front()));
      grant = std::move(completed->grant);
      refusal = completed->refusal;
    }
    if (outcome.cancelled) {
      FUZZ_CHECK(!grant.handle && refusal, "a cancelled wait was granted", Describe(alternatives.front()));
      bool cancelled = false;
      try {
        std::rethrow_exception(refusal);
      } catch (const TakeCancelled&) {
        cancelled = true;
      } catch (...) {
      }
      FUZZ_CHECK(cancelled, "a cancelled wait ended otherwise", Describe(alternatives.front()));
      CheckUsage();
      return;
    }
    FUZZ_CHECK(refusal || grant.alternative == outcome.alternative, "the alternative granted",
               std::to_string(grant.alternative) + " for " + std::to_string(outcome.alternative));
    FUZZ_CHECK(!refusal != !grant.handle, "a completion with both or neither of a grant and a refusal", "");
    Answered(outcome, alternatives[outcome.alternative], std::move(grant.handle), refusal);
  }

  // Checks the grant or the refusal that a call of `requests` answered
  // against the model's `outcome`, and keeps a grant.
  void Answered(const Outcome& outcome, const std::vector<Request>& requests, Handle handle,
                const std::exception_ptr& failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const NotEnoughResource& refusal) {
        FUZZ_CHECK(!outcome.granted, "a grantable list was refused", Describe(requests));
        const std::string* type = boost::get_error_info<ComputingResourceException::TagResourceType>(refusal);
        const unsigned int* amount = boost::get_error_info<ComputingResourceException::TagRequestedAmount>(refusal);
        FUZZ_CHECK(type != nullptr && *type == outcome.failedType, "TagResourceType of a refusal", Describe(requests));
        FUZZ_CHECK(amount != nullptr && *amount == outcome.failedAmount, "TagRequestedAmount of a refusal",
                   Describe(requests) + " expected " + std::to_string(outcome.failedAmount));
        const unsigned int* free = boost::get_error_info<ComputingResourceException::TagFreeAmount>(refusal);
        const unsigned int* capacity = boost::get_error_info<ComputingResourceException::TagCapacity>(refusal);
        FUZZ_CHECK(free != nullptr && *free == outcome.failedFree && capacity != nullptr &&
                       *capacity == outcome.failedCapacity,
                   "TagFreeAmount and TagCapacity of a refusal",
                   Describe(requests) + " expected " + std::to_string(outcome.failedFree) + " free of " +
                       std::to_string(outcome.failedCapacity));
      } catch (...) {
        FUZZ_CHECK(false, "refused with another exception", Describe(requests));
      }
      CheckUsage();
      return;
    }
    FUZZ_CHECK(outcome.granted, "an ungrantable list was granted", Describe(requests));
    FUZZ_CHECK(handle && handle->GetRefCount() == 1, "a new handle holds one reference", "");
    FUZZ_CHECK(handle->GetRecords() == outcome.records, "the records of a grant",
               "asked " + Describe(requests) + "\nexpected " + Describe(outcome.records) + "\ngot " +
                   Describe(handle->GetRecords()));
    m_free = outcome.free;
    Post({true, outcome.records});
    m_grants[handle.get()] = Grant{outcome.records, m_godMode, 1};
    Keep(std::move(handle));
    CheckUsage();
  }

  // The snapshot shows the model's counts, kind by kind in table order.
  void CheckUsage() {
    const std::vector<Quendix::Core::ResourceUsage> usage = m_broker->GetUsage();
    std::string detail;
    bool same = usage.size() == kKinds;
    for (std::size_t kind = 0; same && kind < kKinds; ++kind) {
      same = usage[kind].type == Names()[kind] && usage[kind].capacity == m_capacity[kind] &&
             usage[kind].inUse == m_capacity[kind] - m_free[kind] && usage[kind].waiting == 0;
      detail = usage[kind].type + ": " + std::to_string(usage[kind].inUse) + " in use of " +
               std::to_string(usage[kind].capacity) + ", expected " + std::to_string(m_capacity[kind] - m_free[kind]);
    }
    FUZZ_CHECK(same, "the usage snapshot", detail);
  }

  void Keep(Handle handle) {
    m_slots.push_back(std::move(handle));
    if (m_slots.size() > kMaxSlots) {
      Release(0);
    }
  }

  void Release(std::size_t slot, bool onOtherThread = false) {
    Handle handle = std::move(m_slots[slot]);
    m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(slot));
    const auto grant = m_grants.find(handle.get());
    FUZZ_CHECK(grant != m_grants.end(), "a handle the model does not know", "");
    FUZZ_CHECK(handle->GetRefCount() == grant->second.references, "a handle's reference count",
               std::to_string(handle->GetRefCount()) + " for " + std::to_string(grant->second.references));
    if (--grant->second.references == 0) {
      const Grant& dying = grant->second;
      unsigned int returned = 0;
      if (!dying.noFree) {
        for (const Request& record : dying.records) {
          m_free[record.resourceIndex] += record.amount;
          returned += record.amount;
        }
      }
      if (returned != 0) {
        Post({false, dying.records});
      }
      m_grants.erase(grant);
    }
    if (onOtherThread) {
      Releaser::Instance().Release(std::move(handle));
    } else {
      handle.reset();
    }
    CheckUsage();
  }

  void ReleaseAll() {
    while (!m_slots.empty()) {
      Release(m_slots.size() - 1);
    }
    FUZZ_CHECK(m_grants.empty(), "the model lost track of a handle", "");
  }

  void Post(const Event& event) {
    for (std::size_t i = 0; i < m_recorders.size(); ++i) {
      if (m_subscribed[i]) {
        m_recorders[i].Expect(event);
      }
    }
  }

  void CheckNotifications() {
    for (Recorder& recorder : m_recorders) {
      recorder.Check();
    }
  }

  // Everything goes back; outside god mode the whole table is then free: a
  // grant of every kind's capacity succeeds and one unit more is refused.
  void Finish() {
    ReleaseAll();
    if (!m_godMode) {
      FUZZ_CHECK(m_free == m_capacity, "the model lost units", "");
      std::vector<Request> all;
      for (std::size_t kind = 0; kind < kKinds; ++kind) {
        all.push_back(Request{Names()[kind], m_capacity[kind], false, 0});
      }
      Take(all, Via::kTake);
      for (std::size_t kind = 0; kind < kKinds; ++kind) {
        Take({Request{Names()[kind], 1, true, 0}}, Via::kTakeOne);
      }
      ReleaseAll();
    }
    CheckNotifications();
    // The broker runs the notifications still queued as it dies, so after
    // this no late one can come, and no completion either.
    m_broker.reset();
    CheckNotifications();
    for (const std::shared_ptr<Completed>& completed : m_completions) {
      std::lock_guard<std::mutex> lock(completed->mutex);
      FUZZ_CHECK(completed->calls == 1, "a completion ran more than once", std::to_string(completed->calls));
    }
  }

  Reader m_in;
  // Declared before the broker, so that they outlive its notifications.
  std::array<Recorder, 3> m_recorders;
  std::array<bool, 3> m_subscribed{};
  boost::intrusive_ptr<CapacityBroker> m_broker;
  std::array<unsigned int, kKinds> m_capacity{};
  std::array<unsigned int, kKinds> m_free{};
  bool m_godMode = false;
  std::vector<Handle> m_slots;
  std::map<const CapacityBroker::BusyResource*, Grant> m_grants;
  // Every asynchronous wait's, to see at the end that none ran twice.
  std::vector<std::shared_ptr<Completed>> m_completions;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session(data, size).Run();
  return 0;
}
