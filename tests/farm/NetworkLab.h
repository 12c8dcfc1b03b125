// NetworkLab gives a test hosts of its own on a network of its own: each host
// a network namespace with one address, 10.88.0.<i+1>/24, on a bridge in a
// namespace of the lab's; nothing of the machine's own network is touched.
// nftables rules in the hosts' namespaces cut pairs of hosts off from each
// other (every packet dropped both ways, established connections too, as
// behind a real partition) and heal them again.
//
//   test_support::NetworkLab lab(4);
//   test_support::EtcdServer member(..., lab.Address(0), ...);
//   member.SetLauncher(lab.Launcher(0));   // runs inside host 0
//   lab.Enter(3);                          // this thread is host 3 now
//   lab.Cut(0, 3);  lab.HealAll();
//
// Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN), `ip` and `nft`; a lab that
// cannot be made fails the test. The destructor puts this thread back in the
// namespace it came from and deletes the namespaces (after the processes in
// them are gone: end them first). Use one object from one thread.
#ifndef QUENDIX_TESTS_FARM_NETWORKLAB_H
#define QUENDIX_TESTS_FARM_NETWORKLAB_H

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class NetworkLab {
 public:
  explicit NetworkLab(int hosts);
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;
  ~NetworkLab();

  // Whether every host was made.
  bool Ready() const { return m_ready; }
  std::string Address(int host) const;
  // The command that runs a program inside `host`, to put before it.
  std::vector<std::string> Launcher(int host) const;
  // Moves the calling thread into `host`'s namespace; threads and processes
  // it starts from then on are there too.
  bool Enter(int host);

  // Drops every packet between hosts `a` and `b`, both ways.
  void Cut(int a, int b);
  // Cuts `host` off from each of `others`.
  void Isolate(int host, const std::vector<int>& others);
  void HealAll();

 private:
  std::string Namespace(int host) const;
  // Writes `host`'s rules anew from m_cuts.
  void Apply(int host);
  bool Run(const std::vector<std::string>& command) const;

  std::string m_prefix;
  int m_hosts = 0;
  bool m_ready = false;
  int m_home = -1;  // this thread's namespace before Enter
  std::set<std::pair<int, int>> m_cuts;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_FARM_NETWORKLAB_H
