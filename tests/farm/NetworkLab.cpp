/*
 * Builds a small virtual network out of `ip` and `nft` commands run as child processes. The
 * constructor makes a hub namespace with a bridge, then one namespace per host joined to it by a
 * veth pair, and stops at the first command that fails. The set of cut pairs is the one record of
 * who is apart: cutting and healing change it first, then rewrite the rules of the hosts concerned
 * from it. Entering a host moves only the calling thread, so the destructor, which moves it back,
 * has to run on that same thread.
 */
#include "NetworkLab.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

extern char** environ;

namespace test_support {

namespace {

// Runs `command` (looked up in PATH) with `input` on its standard input and
// waits for it; its output goes to the test's.
bool Spawn(const std::vector<std::string>& command, const std::string& input = "") {
  std::vector<char*> argv;
  // posix_spawnp takes writable strings, so argv points into this copy, which has to outlive the
  // call.
  std::vector<std::string> copy = command;
  for (std::string& argument : copy) {
    argv.push_back(&argument[0]);
  }
  argv.push_back(nullptr);
  int feed[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
  // open and never read its end. The dup2 below clears the flag on the child's descriptor 0.
  if (pipe2(feed, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed[0], STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(feed[0]);
  if (spawned == 0 && !input.empty() && write(feed[1], input.data(), input.size()) < 0) {
    ADD_FAILURE() << "cannot write to " << command[0];
  }
  // Has to come before waitpid: a command that reads to the end of its input, as `nft -f -` does,
  // exits only once this end is closed.
  close(feed[1]);
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The process id keeps test processes running side by side apart: process 4321 makes
// "qxlab4321-hub", "qxlab4321-0" and so on. Two labs alive in one process would clash.
NetworkLab::NetworkLab(int hosts) : m_prefix("qxlab" + std::to_string(getpid()) + "-"), m_hosts(hosts) {
  const std::string hub = m_prefix + "hub";
  // The first namespace of the machine makes /run/netns a mount of its own;
  // two tests doing so at once may race, and the loser's try is made again.
  bool added = false;
  // Tried with Spawn, which reports no failure; only the last try, made by Run below, fails the
  // test.
  for (int attempt = 0; attempt < 3 && !added; ++attempt) {
    added = Spawn({"ip", "netns", "add", hub});
  }
  m_ready = (added || Run({"ip", "netns", "add", hub})) &&
            Run({"ip", "-n", hub, "link", "add", "name", "br0", "type", "bridge"}) &&
            Run({"ip", "-n", hub, "link", "set", "br0", "up"});
  for (int host = 0; m_ready && host < hosts; ++host) {
    const std::string name = Namespace(host);
    const std::string port = "p" + std::to_string(host);
    // The order matters: the namespace has to exist before the veth's far end can be created
    // inside it as eth0, while the near end stays in the hub and joins the bridge.
    m_ready =
        Run({"ip", "netns", "add", name}) &&
        Run({"ip", "-n", hub, "link", "add", "name", port, "type", "veth", "peer", "name", "eth0", "netns", name}) &&
        Run({"ip", "-n", hub, "link", "set", port, "master", "br0", "up"}) &&
        Run({"ip", "-n", name, "addr", "add", Address(host) + "/24", "dev", "eth0"}) &&
        Run({"ip", "-n", name, "link", "set", "eth0", "up"}) && Run({"ip", "-n", name, "link", "set", "lo", "up"});
  }
  EXPECT_TRUE(m_ready) << "cannot make the lab's network namespaces (root, ip and nft are needed)";
}

NetworkLab::~NetworkLab() {
  if (m_home >= 0) {
    if (setns(m_home, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot go back to the test's network namespace: " << std::strerror(errno);
    }
    close(m_home);
  }
  // Goes over every host even if the constructor stopped halfway; Spawn lets the deletion of a
  // namespace that was never made fail quietly.
  for (int host = 0; host < m_hosts; ++host) {
    Spawn({"ip", "netns", "delete", Namespace(host)});
  }
  Spawn({"ip", "netns", "delete", m_prefix + "hub"});
}

std::string NetworkLab::Namespace(int host) const { return m_prefix + std::to_string(host); }

std::string NetworkLab::Address(int host) const { return "10.88.0." + std::to_string(host + 1); }

std::vector<std::string> NetworkLab::Launcher(int host) const { return {"ip", "netns", "exec", Namespace(host)}; }

bool NetworkLab::Enter(int host) {
  const int target = open(("/run/netns/" + Namespace(host)).c_str(), O_RDONLY | O_CLOEXEC);
  // Saved only on the first call, so going from host to host still leads back to the original
  // namespace. It is read through thread-self because threads of one process can be in different
  // namespaces.
  if (m_home < 0) {
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }
  const bool entered = target >= 0 && m_home >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) {
    close(target);
  }
  EXPECT_TRUE(entered) << "cannot enter host " << host << ": " << std::strerror(errno);
  return entered;
}

void NetworkLab::Cut(int a, int b) {
  // Stored smaller number first, so Cut(3, 0) and Cut(0, 3) are one entry.
  m_cuts.insert({std::min(a, b), std::max(a, b)});
  Apply(a);
  Apply(b);
}

void NetworkLab::Isolate(int host, const std::vector<int>& others) {
  for (const int other : others) {
    m_cuts.insert({std::min(host, other), std::max(host, other)});
  }
  Apply(host);
  for (const int other : others) {
    Apply(other);
  }
}

void NetworkLab::HealAll() {
  m_cuts.clear();
  for (int host = 0; host < m_hosts; ++host) {
    Apply(host);
  }
}

void NetworkLab::Apply(int host) {
  std::string peers;
  for (const auto& [a, b] : m_cuts) {
    if (a == host || b == host) {
      peers += (peers.empty() ? "" : ", ") + Address(a == host ? b : a);
    }
  }
  // Made if missing, then replaced whole, in one transaction of nft's.
  std::string rules = "table inet quendix_cut\ndelete table inet quendix_cut\n";
  // With no cuts left the rules end at the delete, which leaves the host without the table and so
  // heals it.
  if (!peers.empty()) {
    rules +=
        "table inet quendix_cut {\n"
        "  chain input { type filter hook input priority 0; policy accept; ip saddr { " +
        peers +
        " } drop; }\n"
        "  chain output { type filter hook output priority 0; policy accept; ip daddr { " +
        peers +
        " } drop; }\n"
        "}\n";
  }
  EXPECT_TRUE(Spawn({"ip", "netns", "exec", Namespace(host), "nft", "-f", "-"}, rules))
      << "nft refused the rules of host " << host << ":\n"
      << rules;
}

bool NetworkLab::Run(const std::vector<std::string>& command) const {
  const bool ran = Spawn(command);
  if (!ran) {
    std::string text;
    for (const std::string& word : command) {
      text += " " + word;
    }
    ADD_FAILURE() << "failed:" << text;
  }
  return ran;
}

}  // namespace test_support
