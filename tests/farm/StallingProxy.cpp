/*
 * Accepts connections on a loopback port and gives each its own thread, which reads one request,
 * sends it to the upstream member and copies the answer back until either side ends. The stall
 * text, the watch switch and the socket lists are shared between those threads and the test's
 * calls under one mutex. Sockets in the lists are only shut down while threads may use them, which
 * wakes a blocked read; the destructor closes them after joining every thread, so a listed
 * descriptor number is not reused before then.
 */
#include "StallingProxy.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace test_support {

namespace {

// Returns a connected socket that the caller owns, or -1. The host has to be a dotted IPv4
// address, as no name is looked up.
int Connect(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One request: its headers, with "Connection: close" put in, and its body
// by Content-Length. Empty when the client closed.
std::string ReadRequest(int fd, std::string& body) {
  std::string bytes;
  char buffer[4096];
  std::size_t end = std::string::npos;
  while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return "";
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  const std::size_t field = bytes.find("Content-Length:");
  // A match past the headers belongs to the body and is ignored; without the field the body counts
  // as empty.
  if (field != std::string::npos && field < end) {
    length = std::strtoul(bytes.c_str() + field + 15, nullptr, 10);
  }
  // The 4 is the blank line's "\r\n\r\n": headers ending at 100 with a length of 20 need 124
  // bytes.
  while (bytes.size() < end + 4 + length) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return "";
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  body = bytes.substr(end + 4, length);
  // Put in before the blank line, the header makes the member close after its answer, and that
  // close is what ends Relay's reading loop.
  return bytes.substr(0, end) + "\r\nConnection: close" + bytes.substr(end, 4 + length);
}

}  // namespace

StallingProxy::StallingProxy(const std::string& upstream)
    : m_upstreamHost(upstream.substr(upstream.find("//") + 2, upstream.rfind(':') - upstream.find("//") - 2)),
      m_upstreamPort(std::atoi(upstream.substr(upstream.rfind(':') + 1).c_str())) {
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left 0, so the system picks a free one and getsockname reads it back for
  // Endpoint().
  if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("StallingProxy: cannot listen on loopback");
  }
  m_port = ntohs(address.sin_port);
  m_acceptor = std::thread([this] { Accept(); });
}

StallingProxy::~StallingProxy() {
  // Wakes the blocked accept. Once the acceptor is joined no new relay can start, so the lists
  // below are complete.
  shutdown(m_listener, SHUT_RDWR);
  m_acceptor.join();
  close(m_listener);
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const int client : m_clients) {
      shutdown(client, SHUT_RDWR);
    }
    // Moved out so that the joins happen without the lock, which a relay may still need in order
    // to finish.
    relays.swap(m_relays);
  }
  for (std::thread& relay : relays) {
    relay.join();
  }
  for (const int socket : m_clients) {
    close(socket);
  }
}

void StallingProxy::StallNext(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_stallText = text;
}

void StallingProxy::CutWatches() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Both ends are shut down, so the relay's read from upstream ends and its thread finishes by
  // itself.
  for (const int socket : m_watchClients) {
    shutdown(socket, SHUT_RDWR);
  }
  m_watchClients.clear();
}

void StallingProxy::RefuseWatches(bool refuse) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_refuseWatches = refuse;
}

void StallingProxy::Accept() {
  for (;;) {
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_clients.push_back(client);
    m_relays.emplace_back([this, client] { Relay(client); });
  }
}

void StallingProxy::Relay(int client) {
  std::string body;
  const std::string request = ReadRequest(client, body);
  const int upstream = request.empty() ? -1 : Connect(m_upstreamHost, m_upstreamPort);
  if (upstream < 0) {
    shutdown(client, SHUT_RDWR);
    return;
  }
  bool stall = false;
  // Tests for a prefix; the space after the path keeps longer paths from matching.
  const bool watch = request.rfind("POST /v3/watch ", 0) == 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (watch && m_refuseWatches) {
      shutdown(upstream, SHUT_RDWR);
      shutdown(client, SHUT_RDWR);
      // Closed here because it is not in m_clients yet; the client's socket is, and is left to the
      // destructor. A refused watch is not counted.
      close(upstream);
      return;
    }
    if (watch) {
      m_watchClients.push_back(client);
      m_watchClients.push_back(upstream);
      ++m_watches;
    }
    // The text is used up under the lock, so of two matching requests arriving together just one
    // is stalled.
    stall = !m_stallText.empty() && body.find(m_stallText) != std::string::npos;
    if (stall) {
      m_stallText.clear();
    }
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_clients.push_back(upstream);
  }
  // Forwarded as it comes, so that a watch stream streams; a stalled
  // answer is read and dropped.
  char buffer[4096];
  // A stalled request goes through this loop too, so its answer is read to the end before
  // Stalled() turns true.
  if (SendAll(upstream, request)) {
    for (ssize_t n; (n = recv(upstream, buffer, sizeof buffer, 0)) > 0;) {
      if (!stall && !SendAll(client, std::string(buffer, static_cast<std::size_t>(n)))) {
        break;
      }
    }
  }
  shutdown(upstream, SHUT_RDWR);
  if (stall) {
    // Answered by etcd, never by the proxy: the client times out.
    m_stalled = true;
    // Holds the connection open without a byte until the client gives up or the destructor shuts
    // it down; closing at once would look like a dropped connection, not a late answer.
    while (recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  }
  shutdown(client, SHUT_RDWR);
}

}  // namespace test_support
