#include "EtcdServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace test_support {

namespace {

constexpr std::chrono::seconds kStartBound{20};
constexpr std::chrono::seconds kStopBound{10};

// A loopback address of the test's own, 127.a.b.c: an outgoing connection
// anywhere on the machine takes its port from 127.0.0.1 (the source of the
// loopback route), so none takes a port that FreePorts found free on this
// address before etcd binds it.
std::string OwnLoopback() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> byte(1, 254);
  return "127." + std::to_string(byte(random)) + "." + std::to_string(byte(random)) + "." +
         std::to_string(byte(random));
}

// `count` distinct ports that nothing listens on now at `host`; etcd binds
// them a moment later. The probes stay bound until all are chosen: a port
// let go may be handed out again at once.
std::vector<int> FreePorts(const std::string& host, std::size_t count) {
  std::vector<int> probes;
  std::vector<int> ports;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    probes.push_back(fd);
    ports.push_back(port);
  }
  for (const int fd : probes) {
    close(fd);
  }
  return ports;
}

}  // namespace

EtcdServer::EtcdServer() {
  // On tmpfs where there is one: each commit of etcd syncs its log, and on a
  // disk that other work shares a sync was seen to take 100 ms and more,
  // which the tests' recovery bounds (etcd's lease timings) do not include.
  struct stat shm {};
  std::string folderName = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp";
  folderName += "/quendix-etcd-XXXXXX";
  char* folder = &folderName[0];
  if (mkdtemp(folder) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  m_folder = folder;
  m_host = OwnLoopback();
  const std::vector<int> ports = FreePorts(m_host, 2);
  m_clientPort = ports[0];
  m_peerPort = ports[1];
}

EtcdServer::EtcdServer(std::string name, std::string host, int clientPort, int peerPort, std::string initialCluster)
    : EtcdServer() {
  m_name = std::move(name);
  m_host = std::move(host);
  m_clientPort = clientPort;
  m_peerPort = peerPort;
  m_initialCluster = std::move(initialCluster);
}

std::vector<std::unique_ptr<EtcdServer>> EtcdServer::Cluster() {
  const std::string host = OwnLoopback();
  const std::vector<int> ports = FreePorts(host, 6);
  std::string initial;
  for (int i = 0; i < 3; ++i) {
    initial += (i == 0 ? "" : ",") + std::string("m") + std::to_string(i) + "=http://" + host + ":" +
               std::to_string(ports[2 * i + 1]);
  }
  std::vector<std::unique_ptr<EtcdServer>> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(
        std::make_unique<EtcdServer>("m" + std::to_string(i), host, ports[2 * i], ports[2 * i + 1], initial));
    EXPECT_TRUE(members.back()->Launch());
  }
  for (auto& member : members) {
    EXPECT_TRUE(member->WaitReady());
  }
  return members;
}

std::vector<std::unique_ptr<EtcdServer>> EtcdServer::ClusterOn(const std::vector<std::string>& hosts,
                                                               const std::vector<std::vector<std::string>>& launchers) {
  std::string initial;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    initial += (i == 0 ? "" : ",") + std::string("m") + std::to_string(i) + "=http://" + hosts[i] + ":2380";
  }
  std::vector<std::unique_ptr<EtcdServer>> members;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    members.push_back(std::make_unique<EtcdServer>("m" + std::to_string(i), hosts[i], 2379, 2380, initial));
    members.back()->SetLauncher(launchers[i]);
    EXPECT_TRUE(members.back()->Launch());
  }
  for (auto& member : members) {
    EXPECT_TRUE(member->WaitReady());
  }
  return members;
}

EtcdServer::~EtcdServer() {
  End(SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

std::string EtcdServer::Endpoint() const { return "http://" + m_host + ":" + std::to_string(m_clientPort); }

Quendix::Core::FarmOptions EtcdServer::Options(const std::string& farmNamespace) const {
  Quendix::Core::FarmOptions options;
  options.endpoints = {Endpoint()};
  options.farmNamespace = farmNamespace;
  options.leaseTime = std::chrono::seconds(1);
  options.requestTimeout = std::chrono::milliseconds(1000);
  return options;
}

bool EtcdServer::Start() { return m_pid > 0 || (Launch() && WaitReady()); }

bool EtcdServer::Launch() {
  const char* override = getenv("QUENDIX_ETCD");
  const std::string program = override != nullptr && *override != '\0' ? override : "/usr/bin/etcd";
  const std::string client = Endpoint();
  const std::string peer = "http://" + m_host + ":" + std::to_string(m_peerPort);
  const std::string cluster = m_initialCluster.empty() ? m_name + "=" + peer : m_initialCluster;
  std::vector<std::string> arguments = {program,
                                        "--name=" + m_name,
                                        "--data-dir=" + m_folder + "/data",
                                        "--listen-client-urls=" + client,
                                        "--advertise-client-urls=" + client,
                                        "--listen-peer-urls=" + peer,
                                        "--initial-advertise-peer-urls=" + peer,
                                        "--initial-cluster=" + cluster,
                                        "--heartbeat-interval=10",
                                        "--election-timeout=100"};
  arguments.insert(arguments.begin(), m_launcher.begin(), m_launcher.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(&argument[0]);
  }
  argv.push_back(nullptr);
  int log[2];
  if (pipe2(log, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log[1], STDERR_FILENO);
  const int spawned = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(log[1]);
  if (spawned != 0) {
    close(log[0]);
    m_pid = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return false;
  }
  m_log = log[0];
  return true;
}

bool EtcdServer::WaitReady() {
  if (m_log < 0) {
    return m_pid > 0;
  }
  const int fd = m_log;
  m_log = -1;
  // etcd logs to the pipe; the test reads it until the line that says it
  // serves clients, then leaves it to a file so that etcd never blocks on it.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  bool ready = false;
  while (!ready) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    ready = text.find("serving insecure client requests") != std::string::npos;
  }
  const std::string logPath = m_folder + "/etcd.log";
  const int file = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file >= 0 && write(file, text.data(), text.size()) < 0) {
    ADD_FAILURE() << "cannot keep etcd's log";
  }
  // A child of the test copies the rest of the log until etcd closes it. It
  // lets go of the test's output, which a reader of it waits for the end of.
  if (fork() == 0) {
    const int none = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(none, STDOUT_FILENO);
    dup2(none, STDERR_FILENO);
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
      if (write(file, chunk, static_cast<std::size_t>(got)) < 0) {
        break;
      }
    }
    _exit(0);
  }
  close(fd);
  if (file >= 0) {
    close(file);
  }
  if (!ready) {
    ADD_FAILURE() << "etcd did not start serving within " << kStartBound.count() << " s; its log:\n"
                  << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    End(SIGKILL);
    return false;
  }
  return true;
}

std::string EtcdServer::Describe() const {
  siginfo_t info{};
  const bool ended = m_pid > 0 && waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == m_pid;
  std::string text = m_name + " at " + Endpoint() + ": " +
                     (m_pid <= 0 ? "not started"
                      : ended    ? "ended, code " + std::to_string(info.si_code) + " " + std::to_string(info.si_status)
                                 : "running");
  std::ifstream log(m_folder + "/etcd.log");
  const std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return text + "\n" + all.substr(all.size() > 1500 ? all.size() - 1500 : 0);
}

void EtcdServer::Stop() { End(SIGTERM); }

void EtcdServer::Kill() { End(SIGKILL); }

void EtcdServer::End(int signal) {
  if (m_pid <= 0) {
    return;
  }
  kill(m_pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  int status = 0;
  // The exit is a condition only polling sees; the bound is above.
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "etcd did not end in time";
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  m_pid = -1;
}

}  // namespace test_support
