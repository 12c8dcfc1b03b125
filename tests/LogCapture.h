// CapturingSink keeps every message that glog writes, on any thread, while it
// is registered: from its construction to its destruction.
//
//   test_support::CapturingSink sink;
//   Operation();
//   for (const test_support::Line& line : sink.TakeLines()) { ... }
//
// TakeLines may be called from any thread.
#ifndef QUENDIX_TESTS_LOGCAPTURE_H
#define QUENDIX_TESTS_LOGCAPTURE_H

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace test_support {

struct Line {
  google::LogSeverity severity;
  std::string text;
};

class CapturingSink : public google::LogSink {
 public:
  CapturingSink() { google::AddLogSink(this); }
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;
  ~CapturingSink() override { google::RemoveLogSink(this); }

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({severity, std::string(message, length)});
  }

  // The lines so far, which are then forgotten.
  std::vector<Line> TakeLines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_lines, {});
  }

  // The texts of TakeLines, in order.
  std::vector<std::string> TakeTexts() {
    std::vector<std::string> texts;
    for (Line& line : TakeLines()) {
      texts.push_back(std::move(line.text));
    }
    return texts;
  }

 private:
  std::mutex m_mutex;
  std::vector<Line> m_lines;  // guarded by m_mutex
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_LOGCAPTURE_H
