// EtcdServer runs a real etcd (Debian's /usr/bin/etcd, or $QUENDIX_ETCD) for
// a test: one member on loopback, on free ports, with a data folder of its
// own, and raft timings short enough for a one-second lease (etcd's least
// lease is 1.5 election timeouts). Start() waits, with a bound, until etcd
// says it serves clients; a server that cannot start fails the test.
//
//   test_support::EtcdServer etcd;
//   ASSERT_TRUE(etcd.Start());
//   Quendix::Core::FarmOptions options = etcd.Options("render");
//   etcd.Stop();   // SIGTERM, as an operator would; Start() again keeps the data
//
// A member of a cluster is made with its name, its ports and the whole
// cluster's peer list (EtcdServer::Cluster makes three); its Start() waits
// until the cluster has a quorum, so the members are Launch()ed first and
// then waited for.
//
// A member may run inside a network namespace of a NetworkLab: it is given
// the host's address and the lab's launcher (ClusterOn makes three so).
//
// The destructor kills a server still running and removes the folder. Use
// one object from one thread.
#ifndef QUENDIX_TESTS_FARM_ETCDSERVER_H
#define QUENDIX_TESTS_FARM_ETCDSERVER_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Core/Farm/FarmOptions.h"

namespace test_support {

class EtcdServer {
 public:
  EtcdServer();
  EtcdServer(std::string name, std::string host, int clientPort, int peerPort, std::string initialCluster);
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  ~EtcdServer();

  // Starts etcd and waits until it serves clients, up to 20 s; false (with
  // a failure naming its last log lines) when it did not.
  bool Start();
  // Starts etcd without waiting; WaitReady then waits as Start does.
  bool Launch();
  bool WaitReady();
  // Three members on loopback, each Launch()ed, all waited for.
  static std::vector<std::unique_ptr<EtcdServer>> Cluster();
  // A member on each of `hosts` (addresses), run through the launcher beside
  // it, on etcd's own ports (each host has its ports to itself).
  static std::vector<std::unique_ptr<EtcdServer>> ClusterOn(const std::vector<std::string>& hosts,
                                                            const std::vector<std::vector<std::string>>& launchers);
  // The command that etcd is run through (as {"ip", "netns", "exec", NAME});
  // etcd takes its process over, so Pid() is still etcd's.
  void SetLauncher(std::vector<std::string> launcher) { m_launcher = std::move(launcher); }
  // The pid, for signals.
  pid_t Pid() const { return m_pid; }
  // Ends etcd with SIGTERM and waits for it.
  void Stop();
  // Ends etcd with SIGKILL and waits for it.
  void Kill();
  bool Running() const { return m_pid > 0; }
  // For a failure's message: whether the process still runs, and the end
  // of its log.
  std::string Describe() const;

  // "http://127.a.b.c:<port>", on a loopback address of its own.
  std::string Endpoint() const;
  // Options for a budget on this server, with a one-second lease.
  Quendix::Core::FarmOptions Options(const std::string& farmNamespace) const;

 private:
  void End(int signal);

  std::string m_name = "t0";
  std::string m_initialCluster;
  std::vector<std::string> m_launcher;
  int m_log = -1;  // the log's pipe between Launch and WaitReady
  std::string m_folder;
  std::string m_host;  // 127.a.b.c
  int m_clientPort = 0;
  int m_peerPort = 0;
  pid_t m_pid = -1;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_FARM_ETCDSERVER_H
