#include "Core/CapacityBroker/CgroupCpuQuota.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

namespace Quendix {
namespace Core {

unsigned int CappedCpuCount(unsigned int affinityCpus, std::optional<unsigned int> capCpus,
                            unsigned int hardwareThreads) {
  const unsigned int cpus = affinityCpus != 0 ? affinityCpus : hardwareThreads;
  return capCpus && (cpus == 0 || *capCpus < cpus) ? *capCpus : cpus;
}

namespace Cgroup {
namespace {

using Components = std::vector<std::string_view>;

// The pieces between separators, empty ones kept.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(end + 1);
  }
}

// The lines of a text whose every line ends in a newline; a last line
// without one is kept too.
std::vector<std::string_view> Lines(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return {};
  }
  return Split(text, '\n');
}

// The text of a one-line file, without its newline; nullopt for more lines.
std::optional<std::string_view> OnlyLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  return text;
}

// A decimal number above 0 with nothing around it: no sign, no spaces.
std::optional<std::uint64_t> PositiveNumber(std::string_view text) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const std::from_chars_result parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end || value == 0) {
    return std::nullopt;
  }
  return value;
}

unsigned int WholeCpus(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                         : static_cast<unsigned int>(cpus);
}

bool Contains(const std::vector<std::string_view>& list, std::string_view item) {
  for (const std::string_view entry : list) {
    if (entry == item) {
      return true;
    }
  }
  return false;
}

// The components of an absolute path ("/" has none); nullopt for a relative
// path or one with an empty, "." or ".." component, which could lead out of
// the directory that it is taken to be under.
std::optional<Components> PathComponents(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  path.remove_prefix(1);
  if (path.empty()) {
    return Components{};
  }
  Components components = Split(path, '/');
  for (const std::string_view component : components) {
    if (component.empty() || component == "." || component == "..") {
      return std::nullopt;
    }
  }
  return components;
}

// A path field of mountinfo with the kernel's octal escapes ("\040" for a
// space) decoded; nullopt for a malformed escape or a NUL.
std::optional<std::string> Unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      text += field[i];
      continue;
    }
    if (field.size() - i < 4) {
      return std::nullopt;
    }
    unsigned int code = 0;
    for (std::size_t digit = i + 1; digit <= i + 3; ++digit) {
      if (field[digit] < '0' || field[digit] > '7') {
        return std::nullopt;
      }
      code = code * 8 + static_cast<unsigned int>(field[digit] - '0');
    }
    if (code == 0 || code > 0xff) {
      return std::nullopt;
    }
    text += static_cast<char>(code);
    i += 3;
  }
  return text;
}

// A cgroup hierarchy mounted in this process's mount namespace.
struct Mount {
  bool version2 = false;
  bool hasCpuController = false;  // v1: "cpu" among its super options
  std::string root;               // the hierarchy's directory that the mount shows
  std::string mountPoint;
};

// A mountinfo line: "<id> <parent> <major:minor> <root> <mount point>
// <options> [<optional field>...] - <type> <source> <super options>".
std::optional<Mount> ParseMount(std::string_view line) {
  const std::vector<std::string_view> fields = Split(line, ' ');
  constexpr std::size_t kFieldsBeforeOptional = 6;
  std::size_t separator = kFieldsBeforeOptional;
  while (separator < fields.size() && fields[separator] != "-") {
    ++separator;
  }
  if (separator + 4 != fields.size()) {
    return std::nullopt;
  }
  Mount mount;
  const std::string_view type = fields[separator + 1];
  if (type == "cgroup2") {
    mount.version2 = true;
  } else if (type == "cgroup") {
    mount.hasCpuController = Contains(Split(fields[separator + 3], ','), "cpu");
  } else {
    return std::nullopt;
  }
  std::optional<std::string> root = Unescaped(fields[3]);
  std::optional<std::string> mountPoint = Unescaped(fields[4]);
  if (!root || !mountPoint || !PathComponents(*root) || !PathComponents(*mountPoint)) {
    return std::nullopt;
  }
  mount.root = std::move(*root);
  mount.mountPoint = std::move(*mountPoint);
  return mount;
}

std::vector<Mount> ParseMounts(std::string_view mountinfo) {
  std::vector<Mount> mounts;
  for (const std::string_view line : Lines(mountinfo)) {
    if (std::optional<Mount> mount = ParseMount(line)) {
      mounts.push_back(std::move(*mount));
    }
  }
  return mounts;
}

// The process's cgroup in one hierarchy, from a /proc/self/cgroup line
// "<hierarchy id>:<controllers>:<path>" ("0::<path>" for v2).
struct Membership {
  bool version2 = false;
  Components path;
};

// The line's membership if it is of v2 or of v1's "cpu" controller.
std::optional<Membership> ParseMembership(std::string_view line) {
  const std::size_t firstColon = line.find(':');
  if (firstColon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t secondColon = line.find(':', firstColon + 1);
  if (secondColon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view hierarchy = line.substr(0, firstColon);
  const std::string_view controllers = line.substr(firstColon + 1, secondColon - firstColon - 1);
  Membership membership;
  if (hierarchy == "0" && controllers.empty()) {
    membership.version2 = true;
  } else if (!PositiveNumber(hierarchy) || !Contains(Split(controllers, ','), "cpu")) {
    return std::nullopt;
  }
  // A path may hold colons: it is all that follows the second one.
  std::optional<Components> path = PathComponents(line.substr(secondColon + 1));
  if (!path) {
    return std::nullopt;
  }
  membership.path = std::move(*path);
  return membership;
}

// The membership's path below the mount's root, or nullopt when the mount
// does not show that cgroup.
std::optional<Components> PathUnderMount(const Membership& membership, const Mount& mount) {
  const std::optional<Components> root = PathComponents(mount.root);
  if (!root || root->size() > membership.path.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < root->size(); ++i) {
    if ((*root)[i] != membership.path[i]) {
      return std::nullopt;
    }
  }
  return Components(membership.path.begin() + static_cast<std::ptrdiff_t>(root->size()), membership.path.end());
}

std::string Joined(std::string directory, std::string_view name) {
  if (directory.back() != '/') {
    directory += '/';
  }
  directory.append(name.data(), name.size());
  return directory;
}

// The quota that one cgroup directory sets, if any.
std::optional<unsigned int> DirectoryQuotaCpus(bool version2, const std::string& directory, const ReadFile& readFile) {
  if (version2) {
    const std::optional<std::string> cpuMax = readFile(Joined(directory, "cpu.max"));
    return cpuMax ? CpuMaxCpus(*cpuMax) : std::nullopt;
  }
  const std::optional<std::string> quota = readFile(Joined(directory, "cpu.cfs_quota_us"));
  if (!quota) {
    return std::nullopt;
  }
  const std::optional<std::string> period = readFile(Joined(directory, "cpu.cfs_period_us"));
  return period ? CfsQuotaCpus(*quota, *period) : std::nullopt;
}

void KeepSmaller(std::optional<unsigned int>& smallest, std::optional<unsigned int> candidate) {
  if (candidate && (!smallest || *candidate < *smallest)) {
    smallest = candidate;
  }
}

}  // namespace

std::optional<unsigned int> CpuMaxCpus(std::string_view cpuMax) {
  const std::optional<std::string_view> line = OnlyLine(cpuMax);
  if (!line) {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields = Split(*line, ' ');
  if (fields.size() != 2) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> quota = PositiveNumber(fields[0]);
  const std::optional<std::uint64_t> period = PositiveNumber(fields[1]);
  if (!quota || !period) {
    return std::nullopt;
  }
  return WholeCpus(*quota, *period);
}

std::optional<unsigned int> CfsQuotaCpus(std::string_view cfsQuotaUs, std::string_view cfsPeriodUs) {
  const std::optional<std::string_view> quotaLine = OnlyLine(cfsQuotaUs);
  const std::optional<std::string_view> periodLine = OnlyLine(cfsPeriodUs);
  if (!quotaLine || !periodLine) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> quota = PositiveNumber(*quotaLine);
  const std::optional<std::uint64_t> period = PositiveNumber(*periodLine);
  if (!quota || !period) {
    return std::nullopt;
  }
  return WholeCpus(*quota, *period);
}

std::optional<unsigned int> QuotaCpus(std::string_view procSelfCgroup, std::string_view procSelfMountinfo,
                                      const ReadFile& readFile) {
  const std::vector<Mount> mounts = ParseMounts(procSelfMountinfo);
  std::optional<unsigned int> smallest;
  for (const std::string_view line : Lines(procSelfCgroup)) {
    const std::optional<Membership> membership = ParseMembership(line);
    if (!membership) {
      continue;
    }
    for (const Mount& mount : mounts) {
      if (mount.version2 != membership->version2 || (!mount.version2 && !mount.hasCpuController)) {
        continue;
      }
      const std::optional<Components> below = PathUnderMount(*membership, mount);
      if (!below) {
        continue;
      }
      // A quota on an ancestor binds its descendants as well.
      std::vector<std::string> directories{mount.mountPoint};
      for (const std::string_view component : *below) {
        directories.push_back(Joined(directories.back(), component));
      }
      for (const std::string& directory : directories) {
        KeepSmaller(smallest, DirectoryQuotaCpus(membership->version2, directory, readFile));
      }
      break;
    }
  }
  return smallest;
}

}  // namespace Cgroup
}  // namespace Core
}  // namespace Quendix
