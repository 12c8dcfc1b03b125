// The host's support classes as the broker relies on them: the reference
// counter and the intrusive_ptr hooks, the exception hierarchy with its
// error infos, throw locations and what() texts, and the platform queries.
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/throw_exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/Host/PlatformQueries.h"
#include "Signal.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::Signal;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Return;

// Bounds the wait at the gate: a worker that times out returns without doing its rounds instead of
// hanging the test.
constexpr auto kWait = std::chrono::seconds(10);
constexpr char kOnlyOne[] = "CapacityBroker must be only one instance";

TEST(RefCountImplTest, CountsFromZero) {
  RefCountImpl count;
  EXPECT_EQ(count.GetRefCountImpl(), 0u);
  EXPECT_EQ(count.AddRefImpl(), 1u);
  EXPECT_EQ(count.AddRefImpl(), 2u);
  EXPECT_EQ(count.GetRefCountImpl(), 2u);
  EXPECT_EQ(count.ReleaseImpl(), 1u);
  EXPECT_EQ(count.ReleaseImpl(), 0u);
  EXPECT_EQ(count.GetRefCountImpl(), 0u);
}

class RefCountThreadsTest : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, RefCountThreadsTest, testing::Values(2, 8, 32));

// Every result must be one of a consistent series: a lost update would end
// the count elsewhere, or answer a value no sequence of the calls gives.
TEST_P(RefCountThreadsTest, ConcurrentAddsAndReleasesBalance) {
  // Each thread makes this many pairs, so 32 threads make 160000 additions and as many releases on
  // one counter.
  constexpr int kRounds = 5000;
  RefCountImpl count;
  count.AddRefImpl();  // held throughout, so no release may answer 0
  Signal gate;
  // Each thread writes its own slot, so the tallies need no lock. The vector has its full size
  // before the first thread starts and is never resized.
  std::vector<int> badResults(GetParam(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < GetParam(); ++t) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before these locals go.
    threads.emplace_back([&, t] {
      if (!gate.WaitFor(kWait)) {
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        // Between the two calls the thread's own reference and the held one both exist, so the
        // addition answers at least 2 and the release at least 1. Other threads can push the
        // answers higher, so no upper limit is checked.
        badResults[t] += count.AddRefImpl() < 2;
        badResults[t] += count.ReleaseImpl() < 1;
      }
    });
  }
  // Opened after the last thread was created, so that the rounds overlap rather than run one
  // thread after another.
  gate.Set();
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(count.GetRefCountImpl(), 1u);
  EXPECT_THAT(badResults, testing::Each(0));
}

// A reference-counted object whose destructor reads what every owner wrote
// before letting go, the way a handle's destructor reads its records.
class Shared : public IRefCountable {
 public:
  // Both result pointers belong to the test and must outlive the object, because the destructor
  // writes through them.
  Shared(int owners, int* destroyed, int* seen) : m_writes(owners, 0), m_destroyed(destroyed), m_seen(seen) {}

  unsigned int AddRef() const override { return m_refCount.AddRefImpl(); }
  unsigned int GetRefCount() const override { return m_refCount.GetRefCountImpl(); }
  unsigned int Release() const override {
    // The count is kept in a local because no member may be read after the delete. One caller
    // alone sees 0, and that is what makes the destructor run once.
    const unsigned int left = m_refCount.ReleaseImpl();
    if (left == 0) {
      delete this;
    }
    return left;
  }

  // Owners write to distinct elements, so writes don't collide; the index must be below the owner
  // count given to the constructor.
  void Write(int owner) { m_writes[owner] = 1; }

 private:
  // Private, so the object must live on the heap and end through Release. It reads slots that
  // other threads wrote, which is a data race unless each release of the counter is ordered before
  // the last one.
  ~Shared() override {
    ++*m_destroyed;
    for (int write : m_writes) {
      *m_seen += write;
    }
  }

  RefCountImpl m_refCount;
  std::vector<int> m_writes;  // plain ints: only the counter orders them
  int* const m_destroyed;
  int* const m_seen;
};

TEST_P(RefCountThreadsTest, LastOfConcurrentReleasesDestroysOnceAfterAllWrites) {
  const int owners = GetParam();
  int destroyed = 0;
  int seen = 0;
  Signal gate;
  std::vector<std::thread> threads;
  {
    // The new object starts with a count of 0, and this pointer takes the first reference.
    boost::intrusive_ptr<Shared> shared(new Shared(owners, &destroyed, &seen));
    for (int t = 0; t < owners; ++t) {
      // The copy is made here, on the creating thread, so each owner is counted before its thread
      // runs. The lambda is mutable because reset changes the captured pointer.
      threads.emplace_back([&gate, t, mine = shared]() mutable {
        if (gate.WaitFor(kWait)) {
          mine->Write(t);
        }
        mine.reset();
      });
    }
  }
  // The block above has dropped `shared`, so the remaining references belong to the threads and
  // the last release happens on one of them.
  gate.Set();
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(destroyed, 1);
  // Each owner wrote 1, so 8 owners must add up to 8. A write the destructor missed, or a thread
  // that timed out at the gate, makes the sum smaller.
  EXPECT_EQ(seen, owners);
}

class MockRefCountable : public IRefCountable {
 public:
  // Public, unlike that of Shared, because the tests keep the mock on the stack; a Release that
  // answers 0 deletes nothing here.
  ~MockRefCountable() override = default;
  MOCK_METHOD(unsigned int, AddRef, (), (const, override));
  MOCK_METHOD(unsigned int, GetRefCount, (), (const, override));
  MOCK_METHOD(unsigned int, Release, (), (const, override));
};

TEST(IntrusivePtrHooksTest, EachPointerAddsAndDropsExactlyOneReference) {
  MockRefCountable object;
  // Ties the expectations to their order: `first` adds and answers 1, `second` adds and answers 2,
  // the inner block ends with 1, and the reset ends with 0.
  testing::InSequence order;
  EXPECT_CALL(object, AddRef()).WillOnce(Return(1));
  EXPECT_CALL(object, AddRef()).WillOnce(Return(2));
  EXPECT_CALL(object, Release()).WillOnce(Return(1));
  EXPECT_CALL(object, Release()).WillOnce(Return(0));
  EXPECT_CALL(object, GetRefCount()).Times(0);

  boost::intrusive_ptr<const IRefCountable> first(&object);
  { boost::intrusive_ptr<const IRefCountable> second = first; }
  first.reset();
}

TEST(IntrusivePtrHooksTest, HooksCallTheObjectOnce) {
  MockRefCountable object;
  testing::InSequence order;
  EXPECT_CALL(object, AddRef()).WillOnce(Return(1));
  EXPECT_CALL(object, Release()).WillOnce(Return(0));
  intrusive_ptr_add_ref(&object);
  intrusive_ptr_release(&object);
}

// Runs `thrower` and returns a copy of what it threw as E, failing the test
// if it threw nothing or something else.
template <typename E, typename Thrower>
E CaughtAs(Thrower thrower) {
  try {
    thrower();
    ADD_FAILURE() << "nothing was thrown";
  } catch (const E& e) {
    // Copies the static type E, so a boost::wrapexcept<NotEnoughResource> comes back as a plain
    // NotEnoughResource. The tests below rely on the error infos surviving that copy.
    return e;
  } catch (...) {
    ADD_FAILURE() << "not caught as " << typeid(E).name();
  }
  // Reached after a failure was recorded. E must be default constructible so that the caller still
  // gets an object to check.
  return E();
}

// Catches by reference and returns nothing, so it also works for boost::exception, which is
// abstract and cannot be returned by value as CaughtAs does.
template <typename E, typename Thrower>
void ExpectCaughtAs(Thrower thrower) {
  try {
    thrower();
    ADD_FAILURE() << "nothing was thrown";
  } catch (const E&) {
  } catch (...) {
    ADD_FAILURE() << "not caught as " << typeid(E).name();
  }
}

// Runs `thrower` anew for each listed type, from left to right, so it must be able to throw
// repeatedly.
template <typename... Es, typename Thrower>
void ExpectCaughtAsEach(Thrower thrower) {
  (ExpectCaughtAs<Es>(thrower), ...);
}

void ExpectThrowLocation(const boost::exception& e) {
  const char* const* function = boost::get_error_info<boost::throw_function>(e);
  const char* const* file = boost::get_error_info<boost::throw_file>(e);
  const int* line = boost::get_error_info<boost::throw_line>(e);
  // get_error_info answers null for an info that was not attached. These assertions leave the
  // function before the dereferences below, which is why it returns void.
  ASSERT_NE(function, nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(line, nullptr);
  // Substrings are compared because the spelling of the function and the path depends on the
  // compiler and the build.
  EXPECT_THAT(*function, HasSubstr("CapacityBroker"));
  EXPECT_THAT(*file, HasSubstr("CapacityBroker"));
  EXPECT_GT(*line, 0);
}

// The exceptions that the broker raises, for a live broker to raise them.
class BrokerExceptionTest : public testing::Test {
 protected:
  // Throws because the fixture's m_broker is alive at the time; without it the construction would
  // be the first one.
  static void ConstructSecond() { CapacityBroker second; }
  void TakeUnknown() { m_broker->Take(Request{"NoSuchKind", 4242}); }

  boost::intrusive_ptr<CapacityBroker> m_broker{new CapacityBroker};
};

TEST_F(BrokerExceptionTest, RefusalIsCaughtAsEachBase) {
  ExpectCaughtAsEach<Exception, std::exception, boost::exception>(ConstructSecond);
}

TEST_F(BrokerExceptionTest, NotEnoughResourceIsCaughtAsEachBase) {
  // The first type is the wrapper that boost::throw_exception puts around the exception. The order
  // of the list does not matter, as each type gets its own throw and catch.
  ExpectCaughtAsEach<boost::wrapexcept<NotEnoughResource>, NotEnoughResource, ComputingResourceException, CoreException,
                     Exception, std::exception, boost::exception>([this] { TakeUnknown(); });
}

TEST_F(BrokerExceptionTest, RefusalCarriesItsDescription) {
  const Exception e = CaughtAs<Exception>(ConstructSecond);
  const std::string* description = boost::get_error_info<TagDescription>(e);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(*description, kOnlyOne);
  EXPECT_STREQ(e.what(), kOnlyOne);
}

TEST_F(BrokerExceptionTest, NotEnoughResourceCarriesKindAndAmount) {
  const NotEnoughResource e = CaughtAs<NotEnoughResource>([this] { TakeUnknown(); });
  const std::string* type = boost::get_error_info<ComputingResourceException::TagResourceType>(e);
  const unsigned int* amount = boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e);
  ASSERT_NE(type, nullptr);
  ASSERT_NE(amount, nullptr);
  EXPECT_EQ(*type, "NoSuchKind");
  EXPECT_EQ(*amount, 4242u);
  EXPECT_THAT(e.what(), HasSubstr("NoSuchKind"));
  EXPECT_THAT(e.what(), HasSubstr("4242"));
}

TEST_F(BrokerExceptionTest, ThrowLocationIsAttached) {
  {
    SCOPED_TRACE("refusal");
    ExpectThrowLocation(CaughtAs<Exception>(ConstructSecond));
  }
  {
    SCOPED_TRACE("NotEnoughResource");
    ExpectThrowLocation(CaughtAs<NotEnoughResource>([this] { TakeUnknown(); }));
  }
}

// A host typically logs what() and then formats the exception again; the
// first text must survive the second call, as for any std::exception.
TEST_F(BrokerExceptionTest, EarlierWhatStaysValid) {
  const NotEnoughResource e = CaughtAs<NotEnoughResource>([this] { TakeUnknown(); });
  const std::string expected = e.what();
  // `expected` owns its characters while this pointer refers to the exception's text, so a second
  // what() that rebuilt the text would show in the last check.
  const char* first = e.what();
  EXPECT_STREQ(e.what(), expected.c_str());
  EXPECT_STREQ(first, expected.c_str());
}

TEST(ExceptionTest, WhatWithoutDetailsStillSaysSomething) {
  EXPECT_THAT(std::string(Exception().what()), Not(IsEmpty()));
  EXPECT_THAT(std::string(NotEnoughResource().what()), Not(IsEmpty()));
}

TEST(ExceptionTest, CopyKeepsDetailsAndText) {
  NotEnoughResource original;
  original << ComputingResourceException::TagResourceType("IM") << ComputingResourceException::TagRequestedAmount(3);
  const NotEnoughResource copy = original;
  const std::string* type = boost::get_error_info<ComputingResourceException::TagResourceType>(copy);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "IM");
  // Compares the characters, since the copy may keep its text at another address.
  EXPECT_EQ(std::string(copy.what()), std::string(original.what()));
}

TEST(PlatformQueriesTest, AnswerForThisPlatform) {
  // hardware_concurrency may answer 0 when the number is unknown, so the test asks for the same
  // answer and not for a positive one.
  EXPECT_EQ(HardwareThreadCount(), std::thread::hardware_concurrency());
#ifndef _WIN32
  // Checked off Windows alone, because on Windows the answer depends on the machine.
  EXPECT_FALSE(IsWindows8OrGreater());
#endif
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
