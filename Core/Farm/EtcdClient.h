// Internal to the library: not for hosts; may change at any time.
//
// EtcdClient speaks to etcd's JSON gateway (the /v3/... paths that etcd
// serves beside gRPC) over HTTP with libcurl: one POST per call, the body and
// the answer JSON, keys and values base64 as the gateway wants them. A call
// that an endpoint cannot answer (no connection, no answer within the request
// timeout, or an answer of HTTP 5xx: a member going down or without a
// leader) goes to the next one; when none answers it throws FarmUnavailable.
// Any other error that etcd answers throws EtcdError, which the public calls
// turn into FarmUnavailable.
//
// Lifetime: owned by the farm budget's state; its handles are cleaned up with
// it. Thread-safe: each call takes a connection of its own from a pool (whose
// lock guards only the pool), so calls of several threads run at once.
#ifndef QUENDIX_CORE_FARM_ETCDCLIENT_H
#define QUENDIX_CORE_FARM_ETCDCLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Quendix {
namespace Core {
namespace FarmDetail {

// etcd answered with an error, such as "etcdserver: requested lease not found".
class EtcdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EtcdClient {
 public:
  EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds timeout);
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;
  ~EtcdClient();

  // POSTs `body` to `path` ("/v3/kv/txn") and returns the answer.
  nlohmann::json Call(const char* path, const nlohmann::json& body);

  // The calls made so far, answered or not.
  std::uint64_t Calls() const { return m_calls.load(std::memory_order_relaxed); }
  const std::vector<std::string>& Endpoints() const { return m_endpoints; }
  std::chrono::milliseconds Timeout() const { return m_timeout; }

  static std::string Encode(const std::string& bytes);
  static std::string Decode(const std::string& text);
  // The end of the range of every key that starts with `prefix`.
  static std::string PrefixEnd(std::string prefix);
  // A lease id as it appears in keys: 16 hex digits.
  static std::string Hex(std::int64_t id);
  // The gateway writes 64-bit numbers as strings and leaves zeros out.
  static std::int64_t Number(const nlohmann::json& object, const char* name);

  // Makes libcurl ready once per process; before the first handle.
  static void InitialiseCurl();

 private:
  void* TakeHandle();
  void ReturnHandle(void* handle);

  const std::vector<std::string> m_endpoints;
  const std::chrono::milliseconds m_timeout;
  std::atomic<std::size_t> m_preferred{0};  // the endpoint that answered last
  std::atomic<std::uint64_t> m_calls{0};
  std::mutex m_poolLock;
  std::vector<void*> m_pool;  // idle CURL handles; guarded by m_poolLock
};

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_ETCDCLIENT_H
