/*
 * Produces Prometheus text from a ledger, a farm or both, and delivers it to stdout, a file or
 * HTTP clients. Execute() checks the options, joins the ledger for reading and then either hands
 * over to Serve() or runs the write loop. Both get their text from Exposition(), which takes a
 * fresh reading per call, so a long-running process reports current figures. The broker pointer
 * may be null when a farm is named, and Exposition() then passes on no machine figures.
 */
#include "MetricsCommand.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "ExitCodes.h"
#include "MetricsText.h"
#include "ProcessInfo.h"
#include "Waiting.h"

#if defined(QUENDIX_WITH_FARM)
#include "FarmReport.h"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace Quendix {
namespace Tool {

namespace {

// The snapshot without this process's own row: it only reads.
Core::MachineUsage Snapshot(Core::CapacityBroker& broker) {
  Core::MachineUsage usage = broker.PeekMachineUsage();
  std::vector<Core::MachineProcessUsage> others;
  for (Core::MachineProcessUsage& process : usage.processes) {
    if (process.pid != ThisProcess()) {
      others.push_back(std::move(process));
    }
  }
  usage.processes = std::move(others);
  return usage;
}

}  // namespace

MetricsCommand::MetricsCommand(CLI::App& app)
    : m_command(app.add_subcommand("metrics", "A ledger's figures in the Prometheus text format")) {
  m_ledger.AddTo(*m_command, false);
  m_farm.AddTo(*m_command);
  m_command->add_option("--output", m_output,
                        "Write to this file (e.g. in node_exporter's --collector.textfile.directory, named *.prom)");
  m_command->add_flag("--watch", m_watch, "Write again every --interval seconds until interrupted");
  m_command->add_option("--interval", m_interval, "Seconds between writes (with --watch)")->check(CLI::PositiveNumber);
  m_command->add_option("--count", m_count, "Stop after this many writes or scrapes (0: never)");
  m_command->add_option("--listen", m_port, "Serve scrapes on 127.0.0.1 at this port (0: any free one, printed)")
      ->check(CLI::Range(0, 65535));
  m_command->footer(
      "Exit status: 0 written; 64 bad usage; 71 no such ledger (and no farm named), or it cannot be read; 74 cannot\n"
      "write. A farm that cannot be read is written as quendix_farm_up 0.");
}

std::string MetricsCommand::Exposition(Core::CapacityBroker* broker, const std::string& ledger) const {
  std::optional<Core::MachineUsage> machine;
  if (broker != nullptr) {
    machine = Snapshot(*broker);
  }
#if defined(QUENDIX_WITH_FARM)
  if (m_farm.Given()) {
    // An unavailable farm comes back as a report with an error and not as an exception, so the
    // ledger's figures are still written.
    const FarmReport farm = FarmReport::Read(m_farm.Options());
    return MetricsText(ledger, machine ? &*machine : nullptr, &farm);
  }
#endif
  return MetricsText(ledger, machine ? &*machine : nullptr);
}

bool MetricsCommand::WriteFile(const std::string& text) const {
  // The temporary lies in the same directory as the target, so that the rename stays within one
  // file system, and the process id keeps two processes writing the same output apart.
  const std::string temporary = m_output + ".tmp." + std::to_string(ThisProcess());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    // Flushed before the test, because a full disk may show only when the buffered text is written
    // out. The block then closes the file before it is renamed.
    file.flush();
    if (!file) {
      std::cerr << "quendix metrics: cannot write " << temporary << "\n";
      std::remove(temporary.c_str());
      return false;
    }
  }
#if defined(_WIN32)
  // Without this flag the move fails when the output already exists, as it does from the second
  // write on.
  const bool renamed = MoveFileExA(temporary.c_str(), m_output.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  const bool renamed = std::rename(temporary.c_str(), m_output.c_str()) == 0;
#endif
  if (!renamed) {
    std::cerr << "quendix metrics: cannot replace " << m_output << "\n";
    std::remove(temporary.c_str());
  }
  return renamed;
}

int MetricsCommand::Execute() {
  const Core::LedgerOptions options = m_ledger.Options();
#if defined(QUENDIX_WITH_FARM)
  if (m_farm.Given()) {
    m_farm.Options();  // a bad farm option is refused before anything is read
  }
#endif
  boost::intrusive_ptr<Core::CapacityBroker> broker;
  if (!JoinToRead(m_ledger, m_farm.Given(), "quendix metrics", broker)) {
    return kExitUnavailable;
  }
  try {
    // The default of -1 means no --listen, while 0 is a real request for a free port. Serving
    // comes first, so --output and --watch have no effect with it.
    if (m_port >= 0) {
      return Serve(broker.get(), options.name);
    }
    // Without --watch the first pass runs whatever --count says and the break below ends it; with
    // --watch, --count 3 writes for written 0, 1 and 2, and a count of 0 sets no limit.
    for (unsigned int written = 0; !m_watch || m_count == 0 || written < m_count; ++written) {
      const std::string text = Exposition(broker.get(), options.name);
      if (m_output.empty()) {
        std::cout << text << std::flush;
      } else if (!WriteFile(text)) {
        return 74;  // sysexits' EX_IOERR
      }
      if (!m_watch) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(m_interval));
    }
  } catch (const Core::LedgerUnavailable& error) {
    std::cerr << "quendix metrics: " << error.what() << "\n";
    return kExitUnavailable;
  }
  return kExitOk;
}

#if defined(_WIN32)

int MetricsCommand::Serve(Core::CapacityBroker* /*broker*/, const std::string& /*ledger*/) const {
  std::cerr << "quendix metrics: --listen is not available on Windows; use --output\n";
  return kExitUsage;
}

#else

int MetricsCommand::Serve(Core::CapacityBroker* broker, const std::string& ledger) const {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another interface
  address.sin_port = htons(static_cast<std::uint16_t>(m_port));
  socklen_t length = sizeof(address);
  // getsockname() reads back the bound address, so that port 0 is printed below as the port the
  // system picked.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "quendix metrics: cannot listen on 127.0.0.1:" << m_port << ": " << std::strerror(errno) << "\n";
    if (listener >= 0) {
      close(listener);
    }
    return kExitUnavailable;
  }
  std::cout << "listening on 127.0.0.1:" << ntohs(address.sin_port) << std::endl;
  for (unsigned int served = 0; m_count == 0 || served < m_count; ++served) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    // The request line is all that is read: a scrape is a GET of any path.
    std::string request;
    char buffer[1024];
    // The size is tested before each read of up to 1024 bytes, so a request without a blank line
    // stops at 9215 bytes at most (8191 + 1024).
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string response;
    // A request shorter than four bytes, even an empty one, just compares unequal and gets the
    // 405.
    if (request.compare(0, 4, "GET ") == 0) {
      const std::string body = Exposition(broker, ledger);
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else {
      response = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    for (std::size_t sent = 0; sent < response.size();) {
      // send() may take only part of the response, so the loop goes on from sent. MSG_NOSIGNAL
      // turns a client that hung up into an error here, where SIGPIPE would by default end the
      // whole process.
      const ssize_t put = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(put);
    }
    close(client);
  }
  close(listener);
  return kExitOk;
}

#endif

}  // namespace Tool
}  // namespace Quendix
