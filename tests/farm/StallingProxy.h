// StallingProxy relays HTTP requests on loopback to one etcd member, one
// request to a connection, and can be told to forward the next request
// whose body holds a given text yet never answer it: a member that commits
// a transaction and then times out, as a member does whose answer is lost
// or late.
//
// Lifetime: listens from construction; the destructor closes every
// connection and joins its threads. Thread-safe.
#ifndef QUENDIX_TESTS_FARM_STALLINGPROXY_H
#define QUENDIX_TESTS_FARM_STALLINGPROXY_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class StallingProxy {
 public:
  // `upstream` is "http://<IPv4 address>:<port>".
  explicit StallingProxy(const std::string& upstream);
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;
  ~StallingProxy();

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // The next request whose body contains `text` is forwarded, its answer
  // read and dropped.
  void StallNext(const std::string& text);
  // Whether a request was stalled.
  bool Stalled() const { return m_stalled.load(); }

 private:
  void Accept();
  void Relay(int client);

  const std::string m_upstreamHost;
  const int m_upstreamPort;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stalled{false};
  std::mutex m_lock;
  std::string m_stallText;            // guarded by m_lock; empty when not armed
  std::vector<int> m_clients;         // guarded by m_lock
  std::vector<std::thread> m_relays;  // guarded by m_lock
  std::thread m_acceptor;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_FARM_STALLINGPROXY_H
