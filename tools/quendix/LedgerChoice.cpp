#include "LedgerChoice.h"

#include <cstdlib>

#include "UnitSpec.h"

#if !defined(_WIN32)
#include <unistd.h>

#include <sys/stat.h>
#endif

namespace Quendix {
namespace Tool {

void LedgerChoice::AddTo(CLI::App& command, bool withCapacities) {
  command.add_option("--ledger", m_name, "The ledger's name (default: $QUENDIX_LEDGER, else \"machine\")");
  command.add_option("--folder", m_folder,
                     "The ledger file's folder (default: $QUENDIX_LEDGER_FOLDER, else the library's default)");
  if (withCapacities) {
    // CPU among them is also what this process may hold at most of the
    // ledger's CPU, in place of what its affinity and quota allow.
    command
        .add_option("--capacity", m_capacities,
                    "Capacities written if this process creates the ledger, e.g. NVENC=2,CPU=16; a CPU count is also "
                    "the most CPU this process may hold (default: what its affinity allows)")
        ->envname("QUENDIX_CAPACITY");
    command.add_flag("--share-with-group", m_shareWithGroup, "Create the ledger for this group's users too");
  }
}

Core::LedgerOptions LedgerChoice::Options() const {
  Core::LedgerOptions options;
  Core::LedgerOptions fromEnvironment;
  const bool inEnvironment = Core::LedgerOptions::FromEnvironment(fromEnvironment);
  options.name = !m_name.empty() ? m_name : inEnvironment ? fromEnvironment.name : "machine";
  options.folder = !m_folder.empty() ? m_folder : inEnvironment ? fromEnvironment.folder : std::string();
  if (m_folder.empty() && !inEnvironment) {
    if (const char* folder = std::getenv("QUENDIX_LEDGER_FOLDER")) {
      options.folder = folder;
    }
  }
  if (!m_capacities.empty()) {
    options.capacities = ParseCounts(m_capacities);
  }
  options.shareWithGroup = m_shareWithGroup;
  return options;
}

std::string LedgerChoice::Name() const { return Options().name; }

bool LedgerChoice::Exists() const {
#if defined(_WIN32)
  return true;
#else
  const Core::LedgerOptions options = Options();
  std::string folder = options.folder;
  if (folder.empty()) {
    // As the library chooses it: an absolute $XDG_RUNTIME_DIR, else a folder
    // of this user's own below an absolute $TMPDIR or /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
      folder = runtime;
    } else {
      const char* temporary = std::getenv("TMPDIR");
      folder = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") + "/quendix-" +
               std::to_string(geteuid());
    }
  }
  struct stat info {};
  return stat((folder + "/" + options.name + ".ledger").c_str(), &info) == 0;
#endif
}

}  // namespace Tool
}  // namespace Quendix
