// Completions collects what asynchronous farm waits are told, by tag, and
// lets a test wait, with a bound, until a number of them were told.
//
//   test_support::Completions<FarmGrant> told;
//   farm.TakeAsync({{"SEAT", 1}}, std::chrono::seconds(10), told.For("w"));
//   ASSERT_TRUE(told.WaitFor(1));
//   EXPECT_TRUE(told.At("w").grant);
//
// Thread-safe; must outlive every completion it gave out.
#ifndef QUENDIX_TESTS_FARM_COMPLETIONS_H
#define QUENDIX_TESTS_FARM_COMPLETIONS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace test_support {

template <typename Grant>
class Completions {
 public:
  struct Told {
    std::unique_ptr<Grant> grant;
    std::size_t alternative = 0;
    std::exception_ptr refusal;
    int times = 0;
  };

  std::function<void(std::unique_ptr<Grant>, std::size_t, std::exception_ptr)> For(const std::string& tag) {
    return [this, tag](std::unique_ptr<Grant> grant, std::size_t alternative, std::exception_ptr refusal) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        Told& told = m_told[tag];
        told.grant = std::move(grant);
        told.alternative = alternative;
        told.refusal = std::move(refusal);
        ++told.times;
        ++m_count;
      }
      m_changed.notify_all();
    };
  }

  // Whether `count` completions in all were told within `bound`.
  bool WaitFor(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, bound, [&] { return m_count >= count; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_count;
  }
  // A completion's record; read it once WaitFor said it was told.
  Told& At(const std::string& tag) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_told[tag];
  }
  // Whether `tag` was refused with an Error.
  template <typename Error>
  bool RefusedWith(const std::string& tag) {
    const std::exception_ptr refusal = At(tag).refusal;
    if (!refusal) {
      return false;
    }
    try {
      std::rethrow_exception(refusal);
    } catch (const Error&) {
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, Told> m_told;  // guarded by m_lock; its entries stay put
  std::size_t m_count = 0;             // guarded by m_lock
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_FARM_COMPLETIONS_H
