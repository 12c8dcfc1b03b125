// The broker's construction and lifetime (one live broker per process), its
// table of capacities, god mode, and the stream operations that keep nothing.
//
// Whether a broker is gone is seen from outside: a new one can be built.
// Table counts are seen through Take: a kind's whole capacity is granted at
// once, and while it is held not one unit more.
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Signal.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace Quendix {
namespace Core {
namespace {

using test_support::Signal;

using Broker = boost::intrusive_ptr<CapacityBroker>;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

constexpr auto kWait = std::chrono::seconds(10);
constexpr unsigned int kMax = std::numeric_limits<unsigned int>::max();
constexpr char kOnlyOne[] = "CapacityBroker must be only one instance";

// The AMFENC units that the running system's version calls for: 16 on
// Windows 8 (version 6.2) or later, else 1. On Windows the version comes from
// the registry rather than from the query that the library makes, so that a
// wrong query cannot confirm itself; elsewhere the query answers false.
unsigned int SystemAmfencUnits() {
#ifdef _WIN32
  constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const auto read = [&](const wchar_t* name, DWORD type, void* data, DWORD size) {
    return RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, type, nullptr, data, &size) == ERROR_SUCCESS;
  };
  DWORD major = 0;
  DWORD minor = 0;
  if (read(L"CurrentMajorVersionNumber", RRF_RT_REG_DWORD, &major, sizeof(major))) {
    EXPECT_TRUE(read(L"CurrentMinorVersionNumber", RRF_RT_REG_DWORD, &minor, sizeof(minor)));
  } else {
    // Before Windows 10 the version is only written as "major.minor".
    wchar_t text[32] = {};
    EXPECT_TRUE(read(L"CurrentVersion", RRF_RT_REG_SZ, text, sizeof(text)));
    EXPECT_EQ(std::swscanf(text, L"%lu.%lu", &major, &minor), 2) << "CurrentVersion";
  }
  return major > 6 || (major == 6 && minor >= 2) ? 16 : 1;
#else
  return 1;
#endif
}

// Expects construction to be refused because a broker is live.
void ExpectRefused() {
  try {
    CapacityBroker second;
    ADD_FAILURE() << "a second broker was built";
  } catch (const Exception& e) {
    const std::string* description = boost::get_error_info<TagDescription>(e);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(*description, kOnlyOne);
  }
}

// Expects `broker` to grant exactly `free` units of `kind` and not one more.
void ExpectFree(CapacityBroker& broker, const std::string& kind, unsigned int free) {
  SCOPED_TRACE(kind);
  Handle all;
  ASSERT_NO_THROW(all = broker.Take(Request{kind, free}));
  EXPECT_THROW(broker.Take(Request{kind, 1}), NotEnoughResource);
}

TEST(BrokerLifetimeTest, SecondBrokerIsRefusedWhileTheFirstLives) {
  {
    CapacityBroker first;
    const Handle held = first.Take(Request{IComputingResource::NVENC, 1});
    for (int attempt = 0; attempt < 3; ++attempt) {
      ExpectRefused();
    }
    // The first broker's counts are untouched: one NVENC is still held.
    ExpectFree(first, IComputingResource::NVENC, 1);
  }
  // Refusals leave no broker counted: a new one builds once the first is gone.
  CapacityBroker next;
  ExpectFree(next, IComputingResource::NVENC, 2);
}

TEST(BrokerLifetimeTest, LastReleaseDestroysTheBroker) {
  CapacityBroker* raw = new CapacityBroker;
  EXPECT_EQ(raw->GetRefCount(), 0u);
  Broker broker(raw);
  EXPECT_EQ(broker->GetRefCount(), 1u);
  EXPECT_EQ(broker->AddRef(), 2u);
  EXPECT_EQ(broker->Release(), 1u);
  {
    const Broker copy = broker;
    EXPECT_EQ(broker->GetRefCount(), 2u);
  }
  EXPECT_EQ(broker->GetRefCount(), 1u);
  ExpectRefused();

  broker.reset();
  EXPECT_NO_THROW(broker.reset(new CapacityBroker));
}

class ConcurrentConstructionTest : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentConstructionTest, testing::Values(2, 8, 32));

TEST_P(ConcurrentConstructionTest, ExactlyOneOfRacingConstructionsSucceeds) {
  constexpr int kRounds = 10;
  const int threadCount = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Signal gate;
    // Winners are kept until every thread has tried, so that no later
    // attempt can succeed just because an earlier broker died.
    std::vector<Broker> built(threadCount);
    std::vector<int> refused(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        if (!gate.WaitFor(kWait)) {
          return;
        }
        try {
          built[t].reset(new CapacityBroker);
        } catch (const Exception& e) {
          const std::string* description = boost::get_error_info<TagDescription>(e);
          refused[t] = description != nullptr && *description == kOnlyOne;
        }
      });
    }
    gate.Set();
    for (std::thread& thread : threads) {
      thread.join();
    }
    int builtCount = 0;
    int refusedCount = 0;
    for (int t = 0; t < threadCount; ++t) {
      builtCount += built[t] != nullptr;
      refusedCount += refused[t];
    }
    EXPECT_EQ(builtCount, 1);
    EXPECT_EQ(refusedCount, threadCount - 1);
  }
  EXPECT_NO_THROW({ CapacityBroker last; });
}

class BrokerTest : public testing::Test {
 protected:
  Broker m_broker{new CapacityBroker};
};

TEST_F(BrokerTest, MaxResourceAnswersTheTable) {
  struct Case {
    int line;
    std::string type;
    unsigned int units;
  };
  const Case cases[] = {
      {__LINE__, IComputingResource::CPU, std::thread::hardware_concurrency()},
      {__LINE__, IComputingResource::NVENC, 2},
      {__LINE__, IComputingResource::IM, 2},
      {__LINE__, IComputingResource::VT_HW, 1},
      {__LINE__, IComputingResource::AMFENC, SystemAmfencUnits()},
      // Names match whole, byte for byte, case included.
      {__LINE__, "", 0},
      {__LINE__, "cpu", 0},
      {__LINE__, "Nvenc", 0},
      {__LINE__, "vt_hw", 0},
      {__LINE__, "NVEN", 0},
      {__LINE__, "NVENC ", 0},
      {__LINE__, std::string("IM\0", 3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_EQ(m_broker->GetMaxResource(c.type), c.units);
  }
}

// The runs under Wine set the count that the Windows version they chose
// calls for, so that a run whose choice did not take effect fails.
TEST_F(BrokerTest, AmfencUnitsAreWhatTheRunExpects) {
  const char* expected = std::getenv("QUENDIX_EXPECTED_AMFENC_UNITS");
  if (expected == nullptr) {
    GTEST_SKIP() << "QUENDIX_EXPECTED_AMFENC_UNITS is not set";
  }
  EXPECT_EQ(m_broker->GetMaxResource(IComputingResource::AMFENC), std::strtoul(expected, nullptr, 10));
}

TEST_F(BrokerTest, MaxResourceIgnoresUnitsInUse) {
  const std::string kinds[] = {IComputingResource::CPU, IComputingResource::NVENC, IComputingResource::IM,
                               IComputingResource::VT_HW, IComputingResource::AMFENC};
  std::vector<unsigned int> before;
  std::vector<Handle> held;
  for (const std::string& kind : kinds) {
    before.push_back(m_broker->GetMaxResource(kind));
    if (before.back() > 0) {
      held.push_back(m_broker->Take(Request{kind, kMax, true}));
      ASSERT_EQ(held.back()->GetRecords().at(0).amount, before.back()) << kind;
    }
  }
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(m_broker->GetMaxResource(kinds[i]), before[i]) << kinds[i];
  }
}

TEST_F(BrokerTest, GodModeStaysOnOnceSet) {
  EXPECT_THROW(m_broker->Take(Request{IComputingResource::NVENC, 3}), NotEnoughResource);
  m_broker->SetGodMode();
  m_broker->SetGodMode();
  // Grants beyond the capacity, held together and repeated after release.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(testing::Message() << "pass " << pass);
    Handle first;
    Handle second;
    ASSERT_NO_THROW(first = m_broker->Take(Request{IComputingResource::NVENC, 3}));
    ASSERT_NO_THROW(second = m_broker->Take(Request{IComputingResource::VT_HW, kMax}));
    EXPECT_EQ(first->GetRecords().at(0).amount, 3u);
    EXPECT_EQ(second->GetRecords().at(0).amount, kMax);
  }
}

// A stream of the host, reduced to what the broker needs of it.
class Stream : public IDataInput, public IDataOutput {
 public:
  explicit Stream(int* destroyed) : m_destroyed(destroyed) {}

  unsigned int AddRef() const override { return m_refCount.AddRefImpl(); }
  unsigned int GetRefCount() const override { return m_refCount.GetRefCountImpl(); }
  unsigned int Release() const override {
    const unsigned int left = m_refCount.ReleaseImpl();
    if (left == 0) {
      delete this;
    }
    return left;
  }

 private:
  ~Stream() override { ++*m_destroyed; }

  RefCountImpl m_refCount;
  int* const m_destroyed;
};

TEST_F(BrokerTest, SerializeAndDeserializeAcceptNull) {
  EXPECT_NO_THROW(m_broker->Serialize(nullptr));
  EXPECT_NO_THROW(m_broker->Deserialize(nullptr));
  ExpectFree(*m_broker, IComputingResource::NVENC, 2);
}

TEST_F(BrokerTest, SerializeAndDeserializeGiveTheReferenceBack) {
  int destroyed = 0;
  const boost::intrusive_ptr<Stream> stream(new Stream(&destroyed));
  m_broker->Serialize(stream);
  EXPECT_EQ(stream->GetRefCount(), 1u);
  m_broker->Deserialize(stream);
  EXPECT_EQ(stream->GetRefCount(), 1u);
  EXPECT_EQ(destroyed, 0);

  // Handed over as the only reference, the stream dies with the call.
  int handedOverDestroyed = 0;
  m_broker->Serialize(boost::intrusive_ptr<IDataOutput>(new Stream(&handedOverDestroyed)));
  EXPECT_EQ(handedOverDestroyed, 1);
  m_broker->Deserialize(boost::intrusive_ptr<IDataInput>(new Stream(&handedOverDestroyed)));
  EXPECT_EQ(handedOverDestroyed, 2);

  ExpectFree(*m_broker, IComputingResource::NVENC, 2);
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
