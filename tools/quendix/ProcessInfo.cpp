#include "ProcessInfo.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace Quendix {
namespace Tool {

ProcessInfo ReadProcessInfo(unsigned long pid) {
  ProcessInfo info;
#if defined(__linux__)
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
  std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  while (!arguments.empty() && arguments.back() == '\0') {
    arguments.pop_back();
  }
  // The program by its name, without its folder.
  const std::size_t end = std::min(arguments.find('\0'), arguments.size());
  const std::size_t slash = arguments.rfind('/', end);
  if (slash != std::string::npos) {
    arguments.erase(0, slash + 1);
  }
  for (char& c : arguments) {
    c = c == '\0' ? ' ' : c;
  }
  info.command = arguments;
  // Field 22 of stat is the start time in clock ticks since boot; the name
  // before it, in parentheses, may hold spaces, so fields count from its end.
  std::ifstream stat(folder + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  std::ifstream uptimeFile("/proc/uptime");
  double uptime = -1;
  uptimeFile >> uptime;
  if (close != std::string::npos && uptime >= 0) {
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i == 22) {
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        info.runningSeconds = uptime - std::stod(field) / ticks;
        info.runningSeconds = info.runningSeconds < 0 ? 0 : info.runningSeconds;
      }
    }
  }
#else
  (void)pid;
#endif
  return info;
}

unsigned long ThisProcess() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace Tool
}  // namespace Quendix
