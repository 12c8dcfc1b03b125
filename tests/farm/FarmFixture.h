// FarmFixture gives each farm test a real etcd of its own (EtcdServer), a
// namespace named after the test, and, when the test ends, the check that
// the farm's whole history kept every kind within its capacity.
#ifndef QUENDIX_TESTS_FARM_FARMFIXTURE_H
#define QUENDIX_TESTS_FARM_FARMFIXTURE_H

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/Farm/EtcdClient.h"
#include "Core/Farm/FarmOptions.h"
#include "EtcdServer.h"
#include "FarmHistory.h"

namespace test_support {

class FarmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_namespace = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : m_namespace) {
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        c = '_';
      }
    }
    ASSERT_TRUE(m_etcd.Start());
  }
  void TearDown() override {
    if (m_etcd.Running()) {
      FarmHistory history(m_etcd.Endpoint(), m_namespace);
      EXPECT_EQ(history.Violations(), "");
    }
  }

  Quendix::Core::FarmOptions Options() const { return m_etcd.Options(m_namespace); }

  // The keys of the farm under `section` ("wait/", "hold/A/") now.
  std::int64_t Count(const std::string& section) {
    Quendix::Core::FarmDetail::EtcdClient client({m_etcd.Endpoint()}, std::chrono::milliseconds(2000));
    const std::string prefix = "quendix/" + m_namespace + "/" + section;
    const auto answer = client.Call(
        "/v3/kv/range",
        {{"key", client.Encode(prefix)}, {"range_end", client.Encode(client.PrefixEnd(prefix))}, {"count_only", true}});
    return Quendix::Core::FarmDetail::EtcdClient::Number(answer, "count");
  }

 public:
  // Whether `done` turned true within `bound`; looked at every 5 ms, since
  // what it watches is in another process or in etcd.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 protected:
  EtcdServer m_etcd;
  std::string m_namespace;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_FARM_FARMFIXTURE_H
