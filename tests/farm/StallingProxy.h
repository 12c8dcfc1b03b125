// StallingProxy relays HTTP requests on loopback to one etcd member, one
// request to a connection, its answer forwarded as it comes (a watch stream
// streams), and can be told to forward the next request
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
  // Cuts every watch stream under way, as a member restarting or a network
  // dropping the connection would; etcd sees nothing of it.
  void CutWatches();
  // While `refuse`, a watch request is cut as soon as it comes; every other
  // request is relayed.
  void RefuseWatches(bool refuse);
  // The watch streams opened through the proxy so far.
  int Watches() const { return m_watches.load(); }

 private:
  void Accept();
  void Relay(int client);

  const std::string m_upstreamHost;
  const int m_upstreamPort;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stalled{false};
  std::atomic<int> m_watches{0};
  bool m_refuseWatches = false;     // guarded by m_lock
  std::vector<int> m_watchClients;  // guarded by m_lock; both ends of the watch streams' relays
  std::mutex m_lock;
  std::string m_stallText;            // guarded by m_lock; empty when not armed
  std::vector<int> m_clients;         // guarded by m_lock; both ends of every relay
  std::vector<std::thread> m_relays;  // guarded by m_lock
  std::thread m_acceptor;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_FARM_STALLINGPROXY_H
