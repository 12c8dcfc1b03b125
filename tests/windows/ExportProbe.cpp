// Binds, as a host could with GetProcAddress, the private members of the
// broker and its handle in the core DLL: those marked hidden (the handle's
// constructors and destructor, each compiled form) must not be found, and
// the three that the class's contract exports (the two statics and Free)
// must, as must public members. Prints each
// check; exits 0 when all passed.
//
//   windows_export_probe <core DLL>
#include <windows.h>

#include <cstdio>

namespace {

struct Member {
  const char* what;
  const char* symbol;
  bool exported;
};

const Member kMembers[] = {
    {"BusyResource(owner, requests, count), complete",
     "_ZN7Quendix4Core14CapacityBroker12BusyResourceC1EPS1_PKNS0_7RequestEy", false},
    {"BusyResource(owner, requests, count), base",
     "_ZN7Quendix4Core14CapacityBroker12BusyResourceC2EPS1_PKNS0_7RequestEy", false},
    {"BusyResource(owner, records, noFree), complete",
     "_ZN7Quendix4Core14CapacityBroker12BusyResourceC1EPS1_St6vectorINS0_7RequestESaIS5_EEb", false},
    {"BusyResource(owner, records, noFree), base",
     "_ZN7Quendix4Core14CapacityBroker12BusyResourceC2EPS1_St6vectorINS0_7RequestESaIS5_EEb", false},
    {"~BusyResource, deleting", "_ZN7Quendix4Core14CapacityBroker12BusyResourceD0Ev", false},
    {"~BusyResource, complete", "_ZN7Quendix4Core14CapacityBroker12BusyResourceD1Ev", false},
    {"~BusyResource, base", "_ZN7Quendix4Core14CapacityBroker12BusyResourceD2Ev", false},
    {"CapacityBroker::Free", "_ZN7Quendix4Core14CapacityBroker4FreeERKNS1_12BusyResourceE", true},
    {"CapacityBroker::m_instanceLock", "_ZN7Quendix4Core14CapacityBroker14m_instanceLockE", true},
    {"CapacityBroker::s_instanceCounter", "_ZN7Quendix4Core14CapacityBroker17s_instanceCounterE", true},
    {"CapacityBroker::CapacityBroker()", "_ZN7Quendix4Core14CapacityBrokerC1Ev", true},
    {"BusyResource::GetRecords", "_ZNK7Quendix4Core14CapacityBroker12BusyResource10GetRecordsEv", true},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: windows_export_probe <core DLL>\n");
    return 1;
  }
  const HMODULE core = LoadLibraryA(argv[1]);
  if (core == nullptr) {
    std::printf("FAIL: LoadLibrary(%s) failed with error %lu\n", argv[1], GetLastError());
    return 1;
  }
  int failed = 0;
  for (const Member& member : kMembers) {
    const bool found = GetProcAddress(core, member.symbol) != nullptr;
    const bool passed = found == member.exported;
    failed += passed ? 0 : 1;
    std::printf("%s: %s is %s\n", passed ? "ok" : "FAIL", member.what, found ? "exported" : "not exported");
  }
  if (failed == 0) {
    std::printf("ok: every check passed\n");
  }
  return failed == 0 ? 0 : 1;
}
