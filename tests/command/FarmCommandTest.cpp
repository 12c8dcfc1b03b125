// quendix status, metrics and set with a farm named, run as a user runs them
// against a real etcd (FarmFixture starts one) and farm processes that hold
// and wait (farm_helper): what they show of who holds what on which node,
// the queue in order, capacities, and that reading writes nothing.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "FarmFixture.h"
#include "HelperProcess.h"

namespace {

using test_support::HelperProcess;

struct Ran {
  int code = -1;
  std::string out;  // stdout and stderr
};

// Runs `line` through the shell.
Ran Shell(const std::string& line) {
  Ran run;
  FILE* pipe = popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen: " << line;
    return run;
  }
  std::array<char, 4096> chunk{};
  std::size_t got = 0;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    run.out.append(chunk.data(), got);
  }
  const int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

Ran Quendix(const std::string& arguments) { return Shell(std::string(QUENDIX_COMMAND_PATH) + " " + arguments); }

std::string HostName() {
  std::array<char, 256> host{};
  gethostname(host.data(), host.size() - 1);
  return host.data();
}

class FarmCommandTest : public test_support::FarmFixture {
 protected:
  void SetUp() override {
    FarmFixture::SetUp();
    m_folder = std::filesystem::temp_directory_path() / ("quendix-farm-command-" + std::to_string(getpid()));
    std::filesystem::create_directories(m_folder);
    setenv("QUENDIX_LEDGER_FOLDER", m_folder.c_str(), 1);
    setenv("QUENDIX_LEDGER", "test", 1);
    unsetenv("QUENDIX_FARM");
    unsetenv("QUENDIX_FARM_NAMESPACE");
    m_farm = "--farm " + m_etcd.Endpoint() + " --farm-namespace " + m_namespace;
  }
  void TearDown() override {
    FarmFixture::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  nlohmann::json Status() {
    const Ran run = Quendix("status --json " + m_farm);
    EXPECT_EQ(run.code, 0) << run.out;
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  // The samples of `quendix metrics`, read by the strict reader of the text
  // format: {"name{labels}": value}.
  nlohmann::json Metrics(const std::string& farm) {
    const std::string file = (m_folder / "metrics.prom").string();
    const Ran run = Quendix("metrics " + farm + " --output " + file);
    EXPECT_EQ(run.code, 0) << run.out;
    const Ran read = Shell("python3 " + std::string(PROMETHEUS_READER) + " < " + file);
    EXPECT_EQ(read.code, 0) << read.out;
    return nlohmann::json::parse(read.out, nullptr, false);
  }

  std::filesystem::path m_folder;
  std::string m_farm;
};

class Helper : public HelperProcess {
 public:
  Helper(const std::string& endpoint, const std::string& farmNamespace)
      : HelperProcess(FARM_HELPER_PATH, {endpoint, farmNamespace}) {
    EXPECT_EQ(ReadLine(), "ready");
  }
};

// Who holds what on which node, the queue in the farm's order with what
// holds each waiter back, capacities set by `quendix set`; the machine's
// kinds beside them once the machine has a ledger. A read takes no lease and
// writes nothing: two reads see one revision.
TEST_F(FarmCommandTest, StatusShowsHoldersAndTheQueue) {
  Ran set = Quendix("set " + m_farm + " SEAT=2,SAN=1");
  ASSERT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(set.out, "farm " + m_namespace + ": SAN=1,SEAT=2\n");
  Helper holder(m_etcd.Endpoint(), m_namespace);
  Helper first(m_etcd.Endpoint(), m_namespace);
  Helper second(m_etcd.Endpoint(), m_namespace);
  ASSERT_EQ(holder.Ask("take SEAT=2").rfind("granted", 0), 0u);
  first.Send("wait w1 20000 SEAT=1");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  second.Send("wait w2 20000 SAN=1,SEAT=1");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 2; }));

  // No ledger on this machine yet: the farm alone.
  const nlohmann::json status = Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status["ledger"].is_null());
  const nlohmann::json& farm = status["farm"];
  EXPECT_EQ(farm["namespace"], m_namespace);
  EXPECT_EQ(farm["up"], true);
  EXPECT_EQ(farm["kinds"], nlohmann::json::parse(R"([
      {"kind":"SAN","capacity":1,"inUse":0,"free":1,"waiting":1},
      {"kind":"SEAT","capacity":2,"inUse":2,"free":0,"waiting":2}])"));
  std::map<unsigned long, nlohmann::json> rows;
  for (const nlohmann::json& process : farm["processes"]) {
    EXPECT_EQ(process["host"], HostName());
    EXPECT_EQ(process["lease"].get<std::string>().size(), 16u);
    rows[process["pid"].get<unsigned long>()] = process;
  }
  ASSERT_EQ(rows.size(), 3u) << farm.dump();
  EXPECT_EQ(rows[holder.Pid()]["held"], nlohmann::json({{"SEAT", 2}}));
  EXPECT_EQ(rows[first.Pid()]["held"], nlohmann::json::object());
  EXPECT_EQ(rows[first.Pid()]["waiting"], 1);
  const nlohmann::json& queue = farm["queue"];
  ASSERT_EQ(queue.size(), 2u) << farm.dump();
  EXPECT_EQ(queue[0]["pid"], first.Pid());
  EXPECT_EQ(queue[0]["shortOf"], "SEAT");
  EXPECT_TRUE(queue[0]["heldBack"].is_null());
  EXPECT_EQ(queue[1]["pid"], second.Pid());
  EXPECT_EQ(queue[1]["kinds"], nlohmann::json({"SAN", "SEAT"}));
  EXPECT_EQ(queue[1]["heldBack"], nlohmann::json({{"behind", 1}, {"kind", "SEAT"}}));
  EXPECT_LT(queue[0]["turn"], queue[1]["turn"]);
  EXPECT_EQ(Status()["farm"]["revision"], farm["revision"]) << "a read wrote to etcd";
  EXPECT_EQ(Count("node/"), 3);

  // With a ledger: the machine's kinds and the farm's, in text too.
  ASSERT_EQ(Quendix("set NVENC=1").code, 0);
  const nlohmann::json both = Status();
  EXPECT_EQ(both["ledger"], "test");
  EXPECT_FALSE(both["kinds"].empty());
  EXPECT_EQ(both["farm"]["queue"].size(), 2u);
  const Ran text = Quendix("status " + m_farm);
  EXPECT_EQ(text.code, 0) << text.out;
  for (const std::string& line :
       {std::string("\nNVENC         1      0      1      0\n"), "\nFARM " + m_namespace + "  revision ",
        std::string("\nSEAT                  2      2      0      2\n"), "\n" + HostName().substr(0, 20),
        " pid " + std::to_string(second.Pid()) + " ", std::string("SAN,SEAT              behind 1 for SEAT\n")}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << "no '" << line << "' in:\n" << text.out;
  }

  // Raised by `quendix set`, the farm serves its queue in order.
  ASSERT_EQ(Quendix("set " + m_farm + " SEAT=3").code, 0);
  EXPECT_EQ(first.ReadLine().rfind("w1 granted", 0), 0u);
  std::string line;
  EXPECT_FALSE(second.TryReadLine(line, std::chrono::milliseconds(200))) << line;
}

// The farm's gauges beside the machine's, told apart by the label tier;
// the farm's processes and whether etcd answered. A farm that cannot be read
// is exported as down, with the machine's figures still written.
TEST_F(FarmCommandTest, MetricsExportFarmKindsWithTheirTier) {
  ASSERT_EQ(Quendix("set " + m_farm + " NVENC=1,SEAT=2").code, 0);
  Helper holder(m_etcd.Endpoint(), m_namespace);
  ASSERT_EQ(holder.Ask("take SEAT=1").rfind("granted", 0), 0u);
  holder.Send("wait w 20000 SEAT=2");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  const std::string farm = "{farm=\"" + m_namespace + "\",tier=\"farm\",kind=\"SEAT\"}";
  const nlohmann::json samples = Metrics(m_farm);
  ASSERT_TRUE(samples.is_object());
  EXPECT_EQ(samples["quendix_capacity_units" + farm], 2);
  EXPECT_EQ(samples["quendix_in_use_units" + farm], 1);
  EXPECT_EQ(samples["quendix_waiting_calls" + farm], 1);
  EXPECT_EQ(samples["quendix_farm_up{farm=\"" + m_namespace + "\"}"], 1);
  EXPECT_EQ(samples["quendix_farm_processes{farm=\"" + m_namespace + "\"}"], 1);
  EXPECT_EQ(samples["quendix_capacity_units{ledger=\"test\",tier=\"machine\",kind=\"NVENC\"}"], 1);

  const nlohmann::json down = Metrics("--farm http://127.0.0.1:1 --farm-namespace " + m_namespace);
  EXPECT_EQ(down["quendix_farm_up{farm=\"" + m_namespace + "\"}"], 0);
  EXPECT_EQ(down["quendix_capacity_units{ledger=\"test\",tier=\"machine\",kind=\"NVENC\"}"], 1);
  const Ran status = Quendix("status --farm http://127.0.0.1:1 --farm-namespace " + m_namespace);
  EXPECT_EQ(status.code, 71) << status.out;
  EXPECT_NE(status.out.find("LEDGER test"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("unavailable: No etcd endpoint of the farm answers"), std::string::npos) << status.out;
}

// The farm named by the environment as by the flags; what is refused before
// anything is written, with the exit code a script tests.
TEST_F(FarmCommandTest, FarmOptionsAndTheirErrors) {
  setenv("QUENDIX_FARM", m_etcd.Endpoint().c_str(), 1);
  setenv("QUENDIX_FARM_NAMESPACE", m_namespace.c_str(), 1);
  const Ran set = Quendix("set SEAT=4");
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(Status()["farm"]["kinds"][0]["capacity"], 4);
  unsetenv("QUENDIX_FARM");
  unsetenv("QUENDIX_FARM_NAMESPACE");
  struct Case {
    std::string arguments;
    int code;
    std::string says;
  };
  const std::string endpoint = m_etcd.Endpoint();
  for (const Case& item : std::vector<Case>{
           {"set SEAT=1", 64, "no kind named 'SEAT'"},  // no farm: the machine's kinds only
           {"set --farm " + endpoint + " SEAT=1", 64, "--farm needs --farm-namespace"},
           {"status --farm-namespace x", 64, "needs --farm"},
           {"set --farm " + endpoint + ", --farm-namespace x SEAT=1", 64, "an empty endpoint"},
           {"set --farm " + endpoint + " --farm-namespace 'a b' SEAT=1", 64, "a farm's name is 1 to 64"},
           {"set --farm " + endpoint + " --farm-namespace x 'SE/AT=1'", 64, "a farm kind is 1 to 64"},
           {"set --farm http://127.0.0.1:1 --farm-namespace x SEAT=1", 71, "No etcd endpoint of the farm answers"},
           {"status", 71, "no ledger named test"},
       }) {
    const Ran run = Quendix(item.arguments);
    EXPECT_EQ(run.code, item.code) << item.arguments << ": " << run.out;
    EXPECT_NE(run.out.find(item.says), std::string::npos) << item.arguments << ": " << run.out;
  }
  EXPECT_EQ(Status()["farm"]["kinds"][0]["capacity"], 4) << "a refused set wrote";
}

}  // namespace
