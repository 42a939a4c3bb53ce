// Readers and writers of the settings at once: 32 connections of read-only commands while
// SetSettings and ReloadCfg run in a loop. Under ThreadSanitizer (the tsan build runs the agent
// built with it) any data race ends the agent, which the test sees.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "stress_scale.h"

namespace {

using Lines = std::vector<std::string>;

class SettingsRaceTest : public AgentTest {};

TEST_F(SettingsRaceTest, ReadOnlyCommandsWhileSettingsAreSavedAndReloaded) {
  StartAgent("comment=start\n");
  WriteFile("app.log", "one\ntwo ERROR\nthree\n");
  std::filesystem::create_directories(PathOf("d"));
  WriteFile("d/a.txt", "a");
  const auto runFor = std::chrono::seconds(Scaled(30, 3));
  const auto end = std::chrono::steady_clock::now() + runFor;

  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  const std::vector<std::pair<std::string, Lines>> reads = {
      {"GetInfo", {}},
      {"GetSettings", {}},
      {"TEST-FileExists", {PathOf("d/a.txt")}},
      {"TEST-TextLog", {PathOf("app.log"), "ERROR"}},
      {"GetFilesList", {PathOf("d"), "*", "1", "1", "0", "0", "0", "0", "0"}},
      {"NoSuchCommand", {}},
  };
  for (int c = 0; c < 32; ++c) {
    threads.emplace_back([&, c] {
      for (size_t n = static_cast<size_t>(c); std::chrono::steady_clock::now() < end; ++n) {
        const auto& [command, params] = reads[n % reads.size()];
        if (Ask(command, params).empty()) {
          ++failed;
        } else {
          ++answered;
        }
      }
    });
  }
  long saved = 0;
  long reloaded = 0;
  threads.emplace_back([&] {
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
      Lines reply = Ask("SetSettings",
                        {"Comment=round " + std::to_string(n), n % 2 == 0 ? "TCP=0" : "TCP=1"});
      if (!reply.empty() && reply[0] == "200") ++saved;
    }
  });
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < end) {
      Lines reply = Ask("ReloadCfg");
      if (!reply.empty() && reply[0] == "200") ++reloaded;
    }
  });
  for (std::thread& t : threads) t.join();

  std::printf("%ld read-only requests answered, %ld failed, %ld SetSettings, %ld ReloadCfg\n",
              answered.load(), failed.load(), saved, reloaded);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 100);
  EXPECT_GT(saved, 5);
  EXPECT_GT(reloaded, 5);
  EXPECT_EQ(Console().find("ThreadSanitizer"), std::string::npos) << Console();
  EXPECT_EQ(Console().find("Sanitizer"), std::string::npos);
  EXPECT_EQ(Ask("GetInfo").at(0), "200");
}

}  // namespace
