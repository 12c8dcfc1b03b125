// FarmHistory reads back everything that happened to a farm's keys in etcd,
// revision by revision (etcd keeps every revision until it is compacted),
// and checks the budget's invariant on it: at no revision did the holds of a
// kind add up to more than the kind's capacity at that revision (a capacity
// lowered below what was held counts only once a grant came after it).
//
//   test_support::FarmHistory history(etcd.Endpoint(), "render");
//   EXPECT_EQ(history.Violations(), "");
//   EXPECT_EQ(history.Held("ENCODER_SEAT"), 0u);
#ifndef QUENDIX_TESTS_FARM_FARMHISTORY_H
#define QUENDIX_TESTS_FARM_FARMHISTORY_H

#include <cstdint>
#include <map>
#include <string>

namespace test_support {

class FarmHistory {
 public:
  // Replays every revision up to the current one. A failure when etcd cannot
  // give the history within 10 s.
  FarmHistory(const std::string& endpoint, const std::string& farmNamespace);

  // One line per revision at which a kind was over its capacity, "" when none.
  const std::string& Violations() const { return m_violations; }
  // The units of `kind` held at the last revision.
  std::uint64_t Held(const std::string& kind) const;
  // The most units of `kind` ever held at once.
  std::uint64_t MostHeld(const std::string& kind) const;
  // How many grants (holds written) the history has.
  std::uint64_t Grants() const { return m_grants; }

 private:
  std::map<std::string, std::uint64_t> m_held;
  std::map<std::string, std::uint64_t> m_most;
  std::uint64_t m_grants = 0;
  std::string m_violations;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_FARM_FARMHISTORY_H
