/*
 * Sends JSON requests to etcd over HTTP and converts between etcd's wire forms and plain strings
 * and numbers. Call borrows a curl handle, tries the endpoints in turn and gives the handle back
 * once one answers with a status below 500. Concurrent calls share only the handle pool, under its
 * lock, and two atomics: the call counter and the index of the endpoint to try first. The static
 * helpers hold no state; callers use them to build request bodies and read answers.
 */
#include "Core/Farm/EtcdClient.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/throw_exception.hpp>
#include <curl/curl.h>

#include "Core/Farm/FarmUnavailable.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// libcurl may deliver one answer in several pieces, so each is appended. Returning any other
// number than the bytes offered would make libcurl abort the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

}  // namespace

EtcdClient::EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds timeout)
    : m_endpoints(std::move(endpoints)), m_timeout(timeout) {
  InitialiseCurl();
}

// Cleans up only pooled handles and takes no lock, so no Call may still be running: a handle in
// use is not in the pool.
EtcdClient::~EtcdClient() {
  for (void* handle : m_pool) {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

void EtcdClient::InitialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A handle leaves the pool while in use, because libcurl forbids two threads using one at once.
// The last one returned goes out first, and a new one is made, outside the lock, only when none is
// idle.
void* EtcdClient::TakeHandle() {
  {
    std::lock_guard<std::mutex> hold(m_poolLock);
    if (!m_pool.empty()) {
      void* handle = m_pool.back();
      m_pool.pop_back();
      return handle;
    }
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    throw std::bad_alloc();
  }
  return handle;
}

void EtcdClient::ReturnHandle(void* handle) {
  std::lock_guard<std::mutex> hold(m_poolLock);
  m_pool.push_back(handle);
}

nlohmann::json EtcdClient::Call(const char* path, const nlohmann::json& body) {
  m_calls.fetch_add(1, std::memory_order_relaxed);
  const std::string text = body.dump();
  CURL* handle = static_cast<CURL*>(TakeHandle());
  std::string failures;
  const std::size_t first = m_preferred.load(std::memory_order_relaxed);
  for (std::size_t tried = 0; tried < m_endpoints.size(); ++tried) {
    // Starts at the endpoint that answered last and wraps round: with three endpoints and first =
    // 2, the order is 2, 0, 1.
    const std::size_t at = (first + tried) % m_endpoints.size();
    const std::string url = m_endpoints[at] + path;
    std::string answer;
    // Clears the options of the previous use, whose pointers to its url and answer now dangle, but
    // keeps open connections for reuse.
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // libcurl does not copy this body, so text must outlive the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    // The limit holds per endpoint, so a call may last up to the timeout times the number of
    // endpoints.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout.count()));
    // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
      failures += (failures.empty() ? "" : "; ") + m_endpoints[at] + ": " + curl_easy_strerror(code);
      continue;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // With exceptions off, a malformed answer gives a discarded value, which the checks below
    // handle.
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    // A member going down, or without a leader, answers 5xx: the next one may serve.
    if (status >= 500) {
      failures += (failures.empty() ? "" : "; ") + m_endpoints[at] + ": " +
                  (parsed.is_object() && parsed.contains("message") ? parsed["message"].get<std::string>() : answer);
      continue;
    }
    // Any status below 500 counts as an answer, so even a refusal such as 400 makes this endpoint
    // preferred and is not retried elsewhere.
    ReturnHandle(handle);
    m_preferred.store(at, std::memory_order_relaxed);
    if (status != 200 || parsed.is_discarded()) {
      const std::string message =
          parsed.is_object() && parsed.contains("message") ? parsed["message"].get<std::string>() : answer;
      throw EtcdError("etcd refused " + std::string(path) + ": " + message);
    }
    return parsed;
  }
  // After failing on every endpoint the handle is dropped, not pooled.
  curl_easy_cleanup(handle);
  BOOST_THROW_EXCEPTION(FarmUnavailable()
                        << TagDescription("No etcd endpoint of the farm answers (" + failures + ")."));
}

std::string EtcdClient::Encode(const std::string& bytes) {
  std::string text;
  // Every three bytes, or part of three, become four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned int word = static_cast<unsigned char>(bytes[i]) << 16U |
                              static_cast<unsigned char>(bytes[i + 1]) << 8U | static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[word >> 18U];
    text += kAlphabet[(word >> 12U) & 63U];
    text += kAlphabet[(word >> 6U) & 63U];
    text += kAlphabet[word & 63U];
  }
  // One byte left gives two characters and two pads: "M" (0x4D) yields indexes 19 and 16, so
  // "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned int word = static_cast<unsigned char>(bytes[i]) << 16U;
    text += kAlphabet[word >> 18U];
    text += kAlphabet[(word >> 12U) & 63U];
    text += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned int word = static_cast<unsigned char>(bytes[i]) << 16U | static_cast<unsigned char>(bytes[i + 1])
                                                                                << 8U;
    text += kAlphabet[word >> 18U];
    text += kAlphabet[(word >> 12U) & 63U];
    text += kAlphabet[(word >> 6U) & 63U];
    text += '=';
  }
  return text;
}

std::string EtcdClient::Decode(const std::string& text) {
  std::string bytes;
  unsigned int word = 0;
  int bits = 0;
  for (const char c : text) {
    const std::size_t at = kAlphabet.find(c);
    if (at == std::string_view::npos) {
      continue;  // padding
    }
    // Bits already output shift up and off the top, harmlessly. For "TQ==", 19 then 16 make 1232
    // with 12 bits held; shifting right by 4 gives 77, "M", and the 4 spare bits are never output.
    word = (word << 6U) | static_cast<unsigned int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((word >> static_cast<unsigned int>(bits)) & 255U);
    }
  }
  return bytes;
}

// etcd ranges exclude their end, so raising the last byte covers exactly the keys with this
// prefix: "ab" ends at "ac". The prefix must not be empty.
std::string EtcdClient::PrefixEnd(std::string prefix) {
  // Every key of this library's is printable text, so the last byte is never 0xff.
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

std::string EtcdClient::Hex(std::int64_t id) {
  // Sixteen digits and the terminating null; 255 becomes "00000000000000ff".
  std::array<char, 17> text{};
  std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(id));
  return text.data();
}

std::int64_t EtcdClient::Number(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) {
    return 0;
  }
  return found->is_string() ? std::stoll(found->get<std::string>()) : found->get<std::int64_t>();
}

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix
