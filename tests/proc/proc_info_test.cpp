#include "proc_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using Names = std::vector<std::string>;

// A folder laid out like /proc: <pid>/comm files and a few entries that are no process.
class ProcInfoTest : public TempDirTest {
 protected:
  void Process(const std::string& pid, const std::string& comm) {
    ::mkdir(PathOf(pid).c_str(), 0700);
    WriteFile(pid + "/comm", comm);
  }
  void SetUp() override {
    TempDirTest::SetUp();
    Process("1", "init\n");
    Process("2", "sshd\n");
    Process("10", "sshd\n");
    Process("100", "a name with  spaces\n");
    Process("3", "jevcount-worke\n");    // 14 bytes: a name of its own
    Process("30", "jevcount-worker\n");  // 15 bytes: what the kernel keeps of a longer name
    Process("31", "jevcount-worker\n");
    Process("40", "two\nlines\n");        // only the first line is the name
    Process("50", "no line break");       // no whole line: left out
    ::mkdir(PathOf("60").c_str(), 0700);  // ended while read: no comm
    Process("self", "sshd\n");            // not a pid folder
    Process("sys", "sshd\n");
    WriteFile("70", "a file, no folder\n");
  }
};

TEST_F(ProcInfoTest, ListsTheKeptNamesInTheOrderOfTheFolderNames) {
  EXPECT_EQ(jevproc::ProcessNames(Dir()),
            (Names{"init", "sshd", "a name with  spaces", "sshd", "jevcount-worke",
                   "jevcount-worker", "jevcount-worker", "two"}));
  EXPECT_EQ(jevproc::ProcessNames(PathOf("missing")), Names{});
}

TEST_F(ProcInfoTest, CountsExactNamesAndTheKeptPrefixOfLongerOnes) {
  struct Case {
    std::string name;
    pid_t skip;
    int want;
  };
  const Case kCases[] = {
      {"sshd", 0, 2},
      {"sshd", 10, 1},  // the helper's own process is not counted
      {"ssh", 0, 0},
      {"sshd2", 0, 0},
      {"a name with  spaces", 0, 1},
      {"jevcount-worker", 0, 2},
      {"jevcount-worker-pool", 0, 2},  // longer than the kernel keeps: its first 15 bytes match
      {"jevcount-worke", 0, 1},        // a 14-byte kept name is whole: no prefix rule
      {"jevcount-worke-x", 0, 0},
      {"two", 0, 1},
      {"no line break", 0, 0},
      {"self", 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(jevproc::CountProcesses(Dir(), c.name, c.skip), c.want) << c.name << " " << c.skip;
  }
}

TEST(ProcCpuTest, BusyShareBetweenTwoSamples) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  };
  const Case kCases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 0 100 800 0 0 0 0 0 0", "cpu  200 0 200 1600 0 0 0 0 0 0", "20.0"},
      {"cpu  0 0 0 0 0 0 0 0", "cpu  1 0 0 7 0 0 0 0", "12.5"},
      {"cpu  0 0 0 0 0 0 0 0", "cpu  1 0 0 1 1 0 0 0", "33.3"},  // iowait counts as idle
      {"cpu  0 0 0 0 0 0 0 0", "cpu  0 0 0 1 0 1 1 1", "75.0"},  // irq, softirq, steal busy
      {"cpu  0 0 0 0 0 0 0 0 50 50", "cpu  1 0 0 1 0 0 0 0 90 90", "50.0"},  // guest not again
      {"cpu  1 2 3 4", "cpu  1 2 3 4", "0.0"},                               // no time passed
      {"cpu  0 0 0 0 0 0 0 0", "cpu  2 0 0 1 0 0 0 0", "66.7"},              // rounded half up
  };
  for (const Case& c : kCases) {
    const jevproc::CpuSample a = jevproc::ParseCpuLine(c.first);
    const jevproc::CpuSample b = jevproc::ParseCpuLine(c.second);
    ASSERT_TRUE(a.ok && b.ok) << c.first;
    EXPECT_EQ(jevproc::FormatTenths(jevproc::BusyTenths(a, b)), c.want) << c.second;
  }
  EXPECT_FALSE(jevproc::ParseCpuLine("").ok);
  EXPECT_FALSE(jevproc::ParseCpuLine("intr 1 2 3").ok);
  EXPECT_FALSE(jevproc::ReadCpuSample("/nonexistent/stat").ok);
}

}  // namespace
