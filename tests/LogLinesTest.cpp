// The broker's log lines: exact texts and their order, INFO severity, and
// silence below verbosity 30; a waiting grant writes the lines of Take, and
// a broker that dies with units still granted says so at ERROR severity.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "LogCapture.h"

namespace Quendix {
namespace Core {
namespace {

using ::testing::ElementsAreArray;

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

using test_support::CapturingSink;
using test_support::Line;

std::string Units(unsigned int amount, const std::string& type, const std::string& what) {
  return std::to_string(amount) + " units of resource [" + type + "] are " + what + ".";
}

struct Case {
  int line;
  std::function<void(CapacityBroker&)> act;
  std::vector<std::string> texts;  // written at verbosity 30, in this order
};

const std::vector<Case>& Cases() {
  const std::string& cpu = IComputingResource::CPU;
  const std::string& nvenc = IComputingResource::NVENC;
  const std::string& im = IComputingResource::IM;
  const std::string& vtHw = IComputingResource::VT_HW;
  const std::string kRefused = "Not enough resources.";
  static const std::vector<Case> cases = {
      {__LINE__, [](CapacityBroker& b) { b.GetMaxResource("Bogus"); }, {"Bad resource type requested: Bogus"}},
      {__LINE__, [](CapacityBroker& b) { b.GetMaxResource(""); }, {"Bad resource type requested: "}},
      {__LINE__, [=](CapacityBroker& b) { b.GetMaxResource(nvenc); }, {}},
      {__LINE__, [](CapacityBroker& b) { b.Take(std::vector<Request>{}); }, {}},
      {__LINE__,
       [=](CapacityBroker& b) {
         b.Take({{cpu, 2}, {nvenc, 1}});
       },
       {Units(2, cpu, "requested"), Units(1, nvenc, "requested"), Units(2, cpu, "locked"), Units(1, nvenc, "locked"),
        Units(2, cpu, "freed"), Units(1, nvenc, "freed")}},
      {__LINE__,
       [=](CapacityBroker& b) {
         b.Take(Request{im, 1});
       },
       {Units(1, im, "requested"), Units(1, im, "locked"), Units(1, im, "freed")}},
      // Locked lines show what was asked, freed lines what was granted.
      {__LINE__,
       [=](CapacityBroker& b) {
         b.Take(Request{nvenc, 5, true});
       },
       {Units(5, nvenc, "requested"), Units(5, nvenc, "locked"), Units(2, nvenc, "freed")}},
      {__LINE__,
       [=](CapacityBroker& b) {
         const Handle full = b.Take(Request{vtHw, 1});
         b.Take(Request{vtHw, 0});
       },
       {Units(1, vtHw, "requested"), Units(1, vtHw, "locked"), Units(0, vtHw, "requested"), Units(0, vtHw, "locked"),
        Units(0, vtHw, "freed"), Units(1, vtHw, "freed")}},
      // A refusal stops at the failing request; the rollback writes nothing.
      {__LINE__,
       [=](CapacityBroker& b) {
         EXPECT_THROW(b.Take({{cpu, 1}, {nvenc, 3}, {im, 1}}), NotEnoughResource);
       },
       {Units(1, cpu, "requested"), Units(3, nvenc, "requested"), kRefused}},
      {__LINE__,
       [](CapacityBroker& b) {
         EXPECT_THROW(b.Take(Request{"Bogus", 4}), NotEnoughResource);
       },
       {Units(4, "Bogus", "requested"), kRefused}},
      {__LINE__,
       [=](CapacityBroker& b) {
         const Handle full = b.Take(Request{vtHw, 1});
         EXPECT_THROW(b.Take(Request{vtHw, 1, true}), NotEnoughResource);
       },
       {Units(1, vtHw, "requested"), Units(1, vtHw, "locked"), Units(1, vtHw, "requested"), kRefused,
        Units(1, vtHw, "freed")}},
      // God-mode handles give nothing back, so they write no freed line.
      {__LINE__,
       [=](CapacityBroker& b) {
         b.SetGodMode();
         b.Take(Request{nvenc, 7});
       },
       {Units(7, nvenc, "requested"), Units(7, nvenc, "locked")}},
      {__LINE__,
       [](CapacityBroker& b) {
         b.SetGodMode();
         EXPECT_THROW(b.Take(Request{"Bogus", 4}), NotEnoughResource);
       },
       {Units(4, "Bogus", "requested"), kRefused}},
      {__LINE__,
       [=](CapacityBroker& b) {
         Handle grant = b.Take(Request{im, 2});
         std::thread([grant = std::move(grant)]() mutable { grant.reset(); }).join();
       },
       {Units(2, im, "requested"), Units(2, im, "locked"), Units(2, im, "freed")}},
  };
  return cases;
}

// Waits, with a bound, until a TakeFor waits for `kind`.
void WaitForWaiter(const CapacityBroker& broker, std::size_t kind) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (broker.GetUsage()[kind].waiting == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "TakeFor did not wait";
    std::this_thread::yield();
  }
}

// Waits write nothing of their own: only the lines of the Take that they
// end as.
const std::vector<Case>& WaitCases() {
  const std::string& im = IComputingResource::IM;
  const std::string& vtHw = IComputingResource::VT_HW;
  const std::string kRefused = "Not enough resources.";
  const auto hour = std::chrono::hours(1);
  static const std::vector<Case> cases = {
      {__LINE__,
       [=](CapacityBroker& b) {
         b.TakeFor(Request{im, 2}, hour);
       },
       {Units(2, im, "requested"), Units(2, im, "locked"), Units(2, im, "freed")}},
      {__LINE__,
       [=](CapacityBroker& b) {
         Handle full = b.Take(Request{vtHw, 1});
         auto waiter = std::async(std::launch::async, [&] { b.TakeFor(Request{vtHw, 1}, hour); });
         WaitForWaiter(b, 3);
         full.reset();
         waiter.get();
       },
       {Units(1, vtHw, "requested"), Units(1, vtHw, "locked"), Units(1, vtHw, "freed"), Units(1, vtHw, "requested"),
        Units(1, vtHw, "locked"), Units(1, vtHw, "freed")}},
      {__LINE__,
       [=](CapacityBroker& b) {
         const Handle full = b.Take(Request{vtHw, 1});
         EXPECT_THROW(b.TakeFor({{im, 1}, {vtHw, 1}}, std::chrono::milliseconds(1)), NotEnoughResource);
       },
       {Units(1, vtHw, "requested"), Units(1, vtHw, "locked"), Units(1, im, "requested"), Units(1, vtHw, "requested"),
        kRefused, Units(1, vtHw, "freed")}},
      {__LINE__,
       [=](CapacityBroker& b) {
         const Handle full = b.Take(Request{vtHw, 1});
         TakeCancellation cancellation;
         auto waiter = std::async(std::launch::async, [&] { b.TakeFor(Request{vtHw, 1}, hour, &cancellation); });
         WaitForWaiter(b, 3);
         cancellation.Cancel();
         EXPECT_THROW(waiter.get(), TakeCancelled);
       },
       {Units(1, vtHw, "requested"), Units(1, vtHw, "locked"), Units(1, vtHw, "freed")}},
  };
  return cases;
}

class LogLinesTest : public ::testing::Test {
 protected:
  ~LogLinesTest() override { FLAGS_v = m_savedVerbosity; }

  // Runs the case on a broker of its own and returns what it wrote. The
  // cases take up to 2 CPU units, so CPU has 4 whatever the machine has; the
  // other kinds keep their default counts.
  std::vector<Line> Run(const Case& c) {
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker({{IComputingResource::CPU, 4}}));
    c.act(*broker);
    broker.reset();
    return m_sink.TakeLines();
  }

  const int m_savedVerbosity = FLAGS_v;
  CapturingSink m_sink;
};

TEST_F(LogLinesTest, WrittenAtVerbosity30) {
  FLAGS_v = 30;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> texts;
    for (const Line& line : Run(c)) {
      EXPECT_EQ(line.severity, google::GLOG_INFO) << line.text;
      texts.push_back(line.text);
    }
    EXPECT_THAT(texts, ElementsAreArray(c.texts));
  }
}

TEST_F(LogLinesTest, SilentBelowVerbosity30) {
  FLAGS_v = 29;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(Run(c).empty());
  }
}

TEST_F(LogLinesTest, AWaitingGrantWritesTheLinesOfTake) {
  FLAGS_v = 30;
  for (const Case& c : WaitCases()) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> texts;
    for (const Line& line : Run(c)) {
      texts.push_back(line.text);
    }
    EXPECT_THAT(texts, ElementsAreArray(c.texts));
  }
  FLAGS_v = 29;
  for (const Case& c : WaitCases()) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(Run(c).empty());
  }
}

// Units given back before the handle dies are logged as a return is, each
// record's with the units it gave back; the last release logs what is left.
TEST_F(LogLinesTest, GivingUnitsBackWritesTheLinesOfAReturn) {
  FLAGS_v = 30;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  auto handle = broker->Take({Request{IComputingResource::NVENC, 2}, Request{IComputingResource::IM, 1}});
  m_sink.TakeLines();
  handle->GiveBack(IComputingResource::NVENC, 1);
  EXPECT_THAT(m_sink.TakeTexts(),
              ::testing::ElementsAre("1 units of resource [" + IComputingResource::NVENC + "] are freed."));
  handle.reset();
  EXPECT_THAT(m_sink.TakeTexts(),
              ::testing::ElementsAre("1 units of resource [" + IComputingResource::NVENC + "] are freed.",
                                     "1 units of resource [" + IComputingResource::IM + "] are freed."));
}

// The lifetime rules forbid it, so the handle that outlives its broker can
// never be released; it stays reachable so that leak checking lets it be.
TEST_F(LogLinesTest, ABrokerDestroyedWithUnitsOutNamesThem) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  static const Handle* const outlived =
      new Handle(broker->Take({Request{IComputingResource::NVENC, 1}, Request{IComputingResource::IM, 2}}));
  EXPECT_EQ((*outlived)->GetRecords().size(), 2u);
  broker.reset();
  const std::vector<Line> lines = m_sink.TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
  EXPECT_EQ(lines[0].text, "CapacityBroker destroyed while units are still granted: 1 of NVENC, 2 of IM");

  broker.reset(new CapacityBroker);
  broker.reset();
  EXPECT_TRUE(m_sink.TakeLines().empty());
}

// Every kind still out is named, in table order whatever the order of the
// requests, with the units of all its handles added up; the last kind of the
// table too. As above, the handles are never released.
TEST_F(LogLinesTest, ABrokerDestroyedWithUnitsOutNamesEveryKindOut) {
  const std::string& nvenc = IComputingResource::NVENC;
  const std::string& im = IComputingResource::IM;
  const std::string& vtHw = IComputingResource::VT_HW;
  const std::string& amfenc = IComputingResource::AMFENC;
  const struct {
    int line;
    std::vector<std::vector<Request>> handles;
    std::string out;
  } cases[] = {
      {__LINE__, {{{amfenc, 1}}}, "1 of AMFENC"},
      {__LINE__, {{{amfenc, 1}, {vtHw, 1}, {nvenc, 2}}}, "2 of NVENC, 1 of VT_HW, 1 of AMFENC"},
      {__LINE__, {{{im, 1}}, {{nvenc, 0}, {im, 1}}, {{amfenc, 1}}}, "2 of IM, 1 of AMFENC"},
      {__LINE__, {{{nvenc, 1}, {im, 2}, {vtHw, 1}, {amfenc, 1}}}, "1 of NVENC, 2 of IM, 1 of VT_HW, 1 of AMFENC"},
  };
  static std::vector<Handle>* const outlived = new std::vector<Handle>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
    for (const std::vector<Request>& requests : c.handles) {
      outlived->push_back(broker->Take(requests));
    }
    m_sink.TakeLines();
    broker.reset();
    const std::vector<Line> lines = m_sink.TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
    EXPECT_EQ(lines[0].text, "CapacityBroker destroyed while units are still granted: " + c.out);
  }
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
