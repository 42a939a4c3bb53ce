#include "config/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "env_guard.h"
#include "support/temp_dir.h"

namespace {

class SettingsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    agent_ = WriteFile("jev", "binary");
  }

  // The lines every loadable file needs: a password and the agent's path.
  std::string Base() const { return "password=secret\njevpath=" + agent_ + "\n"; }

  // A record whose configuration file holds text.
  TJEVSettings WithFile(const std::string& text, int port = 1055) {
    TJEVSettings s;
    s.port = port;
    std::string path = WriteFile("jev.cfg", text);
    std::strncpy(s.cfgPath, path.c_str(), sizeof(s.cfgPath) - 1);
    return s;
  }

  EnvGuard tmpdirGuard_{"TMPDIR"};
  std::string agent_;
};

TEST_F(SettingsTest, MinimalFileLoadsTheDefaults) {
  TJEVSettings s = WithFile(Base());
  String err;
  ASSERT_EQ(s.LoadOptions(err), 1) << ToStd(err);
  EXPECT_EQ(ToStd(err), "");
  EXPECT_EQ(s.port, 1055);
  EXPECT_EQ(s.timeout, 4000);
  EXPECT_EQ(ToStd(s.oklogfile), "log1.txt");
  EXPECT_EQ(ToStd(s.badlogfile), "log2.txt");
  EXPECT_EQ(s.logfails, 1);
  EXPECT_EQ(s.logsuccess, 0);
  EXPECT_EQ(s.filteractive, 0);
  EXPECT_EQ(ToStd(s.filterlist), "127.0.0.1");
  EXPECT_EQ(ToStd(s.effectiveFilter), "\r\n127.0.0.1\r\n");
  EXPECT_EQ(ToStd(s.updateaddr), "127.0.0.1");
  EXPECT_EQ(ToStd(s.manageaddr), "127.0.0.1");
  EXPECT_EQ(s.allowupdates + s.allowmanage, 2);
  EXPECT_EQ(s.executeaction + s.tcpudpaction + s.syslogaction, 0);
  for (int sw : {s.unc, s.freespace, s.foldersize, s.countfiles, s.fileexists, s.filecrc,
                 s.comparefiles, s.process, s.cpuusage, s.script, s.external, s.ping, s.tcp, s.udp,
                 s.textlog, s.shellscript}) {
    EXPECT_EQ(sw, 1);
  }
}

TEST_F(SettingsTest, ReadsLinesByTheirRules) {
  struct Case {
    const char* lines;
    int presetPort;
    std::string (*field)(const TJEVSettings&);
    std::string want;
  };
  auto port = [](const TJEVSettings& s) { return std::to_string(s.port); };
  auto timeout = [](const TJEVSettings& s) { return std::to_string(s.timeout); };
  auto comment = [](const TJEVSettings& s) { return ToStd(s.comment); };
  auto logsuccess = [](const TJEVSettings& s) { return std::to_string(s.logsuccess); };
  auto filter = [](const TJEVSettings& s) { return ToStd(s.effectiveFilter); };
  auto list = [](const TJEVSettings& s) { return ToStd(s.filterlist); };
  const Case kCases[] = {
      {" PORT = 1055 \n", 0, port, "1055"},
      {"  #port=1\nport=7\n", 0, port, "7"},
      {"#port=1\n;port=2\nport=7\n", 0, port, "7"},
      {"port=1055 # main\n", 0, port, "1055"},
      {"port=1055\nport=2000\n", 0, port, "1055"},
      {"port=1055\n", 3000, port, "3000"},
      {"timeout=-5\n", 1055, timeout, "-5"},
      {"timeout=0\n", 1055, timeout, "4000"},
      {"timeout=250ms\n", 1055, timeout, "250"},
      {"comment=a # b\n", 1055, comment, "a # b"},
      {"comment=a\ncomment=b\n", 1055, comment, "b"},
      {"CoMmEnT \t=\t  Mixed Case \t\r\n", 1055, comment, "Mixed Case"},
      {"comment\n", 1055, comment, ""},
      {"comment=x=y\n", 1055, comment, "x=y"},
      {"logsuccess=yes\n", 1055, logsuccess, "0"},
      {"logsuccess=true\n", 1055, logsuccess, "0"},
      {"logsuccess=\n", 1055, logsuccess, "0"},
      {"logsuccess=1yes\n", 1055, logsuccess, "1"},
      {"LogSuccess=10\r\n", 1055, logsuccess, "1"},
      {"filterlist=10.0.0.1   10.0.0.2\nfiltermarks=11\n", 1055, filter,
       "\r\n10.0.0.1\r\n10.0.0.2\r\n"},
      {"filterlist=10.0.0.1 10.0.0.2\nfiltermarks=01\n", 1055, filter, "\r\n10.0.0.2\r\n"},
      {"filterlist=10.0.0.1 10.0.0.2\nfiltermarks=\n", 1055, filter, "\r\n"},
      {"filterlist=10.0.0.1 10.0.0.2\nfiltermarks=1\n", 1055, filter, "\r\n10.0.0.1\r\n"},
      {"filterlist= 10.0.0.1%0D%0A10.0.0.2 \n", 1055, list, "10.0.0.1\r\n10.0.0.2"},
      // The rest of a line longer than 1023 bytes is read as a line of its own.
      {nullptr, 0, port, "42"},
  };
  const std::string longLine = "comment=" + std::string(1015, 'x') + "port=42\n";
  for (const Case& c : kCases) {
    std::string lines = c.lines != nullptr ? c.lines : longLine;
    SCOPED_TRACE(lines.substr(0, 60));
    TJEVSettings s = WithFile(Base() + lines, c.presetPort);
    String err;
    ASSERT_EQ(s.LoadOptions(err), 1) << ToStd(err);
    EXPECT_EQ(c.field(s), c.want);
    if (c.lines == nullptr) {
      EXPECT_EQ(ToStd(s.comment), std::string(1015, 'x'));
    }
  }
}

TEST_F(SettingsTest, MoreMarksThanEntriesIsARemarkOnly) {
  TJEVSettings s = WithFile(Base() + "filterlist=10.0.0.1 10.0.0.2\nfiltermarks=111\n");
  String err;
  ASSERT_EQ(s.LoadOptions(err), 1);
  EXPECT_EQ(ToStd(err), "FilterMarks has less items than FilterList");
  EXPECT_EQ(ToStd(s.effectiveFilter), "\r\n10.0.0.1\r\n10.0.0.2\r\n");
}

TEST_F(SettingsTest, ReportsEveryFailedCheckTogether) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string dir = Dir();
  const Case kCases[] = {
      {"jevpath=jev\n",
       "  TCP post is not specified!\n  Password is not specified!\n"
       "  Full path to the agent is not specified!\n"},
      {"password=x\njevpath=" + dir + "/missing\n",
       "  TCP post is not specified!\n"
       "  Invalid path to the agent!\n"},
      {"password=x\njevpath=" + dir + "\n",
       "  TCP post is not specified!\n"
       "  Invalid path to the agent!\n"},
      {"filterlist=1.1.1.1\nfiltermarks=11\npassword=x\n",
       "FilterMarks has less items than FilterList  TCP post is not specified!\n"
       "  Full path to the agent is not specified!\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    TJEVSettings s = WithFile(c.text, 0);
    String err;
    EXPECT_EQ(s.LoadOptions(err), 0);
    EXPECT_EQ(ToStd(err), c.want);
  }
}

TEST_F(SettingsTest, FailedLoadLeavesTheRecordAsItWas) {
  TJEVSettings s = WithFile(Base() + "comment=kept\nlogsuccess=1\nfilterlist=1.2.3.4\n");
  String err;
  ASSERT_EQ(s.LoadOptions(err), 1);
  const TJEVSettings before = s;

  WriteFile("jev.cfg", "comment=changed\nlogsuccess=0\n");
  EXPECT_EQ(s.LoadOptions(err), 0);
  EXPECT_EQ(ToStd(err),
            "  Password is not specified!\n  Full path to the agent is not specified!\n");
  ::unlink(s.cfgPath);
  EXPECT_EQ(s.LoadOptions(err), 0);
  EXPECT_EQ(ToStd(err), "Cannot open configuration file '" + PathOf("jev.cfg") + "'");

  EXPECT_EQ(ToStd(s.comment), "kept");
  EXPECT_EQ(s.logsuccess, 1);
  EXPECT_EQ(ToStd(s.password), "secret");
  EXPECT_EQ(ToStd(s.effectiveFilter), ToStd(before.effectiveFilter));
  EXPECT_EQ(ToStd(s.jevpath), agent_);

  TJEVSettings none;
  EXPECT_EQ(none.LoadOptions(err), 0);
  EXPECT_EQ(ToStd(err), "Configuration file is not specified");
}

TEST_F(SettingsTest, ReloadResetsDefaultsKeepsKeptFieldsAndPort) {
  TJEVSettings s = WithFile(Base() + "comment=x\nverboselogfile=v.log\nport=2000\n", 0);
  String err;
  ASSERT_EQ(s.LoadOptions(err), 1);
  EXPECT_EQ(s.port, 2000);
  WriteFile("jev.cfg", Base() + "port=3000\n");
  ASSERT_EQ(s.LoadOptions(err), 1);
  EXPECT_EQ(ToStd(s.comment), "");
  EXPECT_EQ(ToStd(s.verboselogfile), "v.log");
  EXPECT_EQ(s.port, 2000);
}

TEST_F(SettingsTest, ScriptNamesWithoutDirectoryLieBesideTheAgent) {
  TJEVSettings s;
  s.jevpath = "/opt/agent/jev";
  s.cpuusagescript = "cpu.sh";
  s.proclistscript = "/usr/local/bin/list.sh";
  String err;
  s.PutRight(err);
  EXPECT_EQ(ToStd(s.cpuusagescript), "/opt/agent/cpu.sh");
  EXPECT_EQ(ToStd(s.proclistscript), "/usr/local/bin/list.sh");
  EXPECT_EQ(ToStd(s.proccntscript), "/opt/agent/");
}

TEST_F(SettingsTest, TemporaryDirectoryFallsBackToTheEnvironment) {
  EnvGuard tmpGuard("TMP");
  const std::string good = Dir();
  const std::string missing = PathOf("missing");
  struct Case {
    std::string tmpdir;
    const char* envTmpdir;  // nullptr: unset
    const char* envTmp;
    std::string want;
  };
  const Case kCases[] = {
      {missing, nullptr, good.c_str(), good},
      {missing, missing.c_str(), good.c_str(), "."},
      {"", good.c_str(), nullptr, good},
      {"", nullptr, nullptr, "."},
      {good + "/", missing.c_str(), nullptr, good},
      {"/", nullptr, nullptr, "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tmpdir + " " + (c.envTmpdir ? c.envTmpdir : "-"));
    c.envTmpdir ? ::setenv("TMPDIR", c.envTmpdir, 1) : ::unsetenv("TMPDIR");
    c.envTmp ? ::setenv("TMP", c.envTmp, 1) : ::unsetenv("TMP");
    TJEVSettings s;
    s.tmpdir = c.tmpdir.c_str();
    String err;
    s.PutRight(err);
    EXPECT_EQ(ToStd(s.tmpdir), c.want);
    ASSERT_NE(::getenv("TMPDIR"), nullptr);
    EXPECT_EQ(std::string(::getenv("TMPDIR")), c.want);
  }
}

TEST_F(SettingsTest, PublishedRecordFollowsReloadsAndChanges) {
  TJEVSettings s = WithFile(Base() + "comment=first\n");
  PublishSettings(s);
  String err;
  ASSERT_EQ(ReloadSettings(err), 1) << ToStd(err);
  std::shared_ptr<const TJEVSettings> first = CurrentSettings();
  EXPECT_EQ(ToStd(first->comment), "first");

  WriteFile("jev.cfg", "comment=broken\n");
  EXPECT_EQ(ReloadSettings(err), 0);
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "first");

  ChangeSettings([](TJEVSettings& next) { next.port = 4242; });
  EXPECT_EQ(CurrentSettings()->port, 4242);
  EXPECT_EQ(first->port, 1055);  // a record once taken never changes

  ::unlink(s.cfgPath);
  EXPECT_EQ(ChangeAndSaveSettings([](TJEVSettings& next) { next.comment = "unsaved"; }, err), 0);
  EXPECT_EQ(ToStd(err), "Cannot open configuration file '" + PathOf("jev.cfg") + "'");
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "unsaved");
  PublishSettings(TJEVSettings());
}

// The shipped example must stay loadable and name only real keys.
TEST_F(SettingsTest, ExampleConfigurationLoads) {
  std::string example = ReadFile(std::string(JEV_SOURCE_DIR) + "/packaging/jev.conf.example");
  ASSERT_FALSE(example.empty());
  size_t start = 0;
  while (start < example.size()) {
    size_t end = example.find('\n', start);
    std::string line = example.substr(start, end - start);
    start = end == std::string::npos ? example.size() : end + 1;
    std::string key;
    size_t valueStart = 0;
    if (!line.empty() && line[0] == ';') line.erase(0, 1);  // a disabled key is still a key
    if (SplitKeyLine(line, key, valueStart)) {
      EXPECT_NE(FindConfigKey(key), nullptr) << line;
    }
  }

  TJEVSettings s = WithFile(example + "jevpath=" + agent_ + "\n", 0);
  String err;
  ASSERT_EQ(s.LoadOptions(err), 1) << ToStd(err);
  EXPECT_EQ(ToStd(err), "");
  EXPECT_EQ(s.port, 1055);
  EXPECT_EQ(ToStd(s.cpuusagescript), Dir() + "/cpuusage.sh");
}

// Readers take the current record while another thread keeps publishing new ones; each record
// they see must be whole. Meant for the ThreadSanitizer build.
TEST(SettingsConcurrency, ReadersSeeWholeRecordsWhilePublishing) {
  auto make = [](int n) {
    TJEVSettings s;
    s.timeout = n;
    s.comment = std::string(64 + n % 64, static_cast<char>('a' + n % 26)).c_str();
    return s;
  };
  PublishSettings(make(0));
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&bad] {
      int last = 0;
      for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<const TJEVSettings> s = CurrentSettings();
        std::string c = ToStd(s->comment);
        if (c.size() != static_cast<size_t>(64 + s->timeout % 64) ||
            c.find_first_not_of(static_cast<char>('a' + s->timeout % 26)) != std::string::npos) {
          ++bad;
        }
        // Publishes are ordered, so a reader never goes back to an older record.
        if (s->timeout < last) ++bad;
        last = s->timeout;
      }
    });
  }
  for (int n = 1; n <= 500; ++n) {
    if (n % 2) {
      PublishSettings(make(n));
    } else {
      ChangeSettings([&](TJEVSettings& s) { s = make(n); });
    }
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(CurrentSettings()->timeout, 500);
  PublishSettings(TJEVSettings());
}

// A thread that already holds its copy of the record sees one that another thread publishes
// later, with nothing but the settings code between them: the reader polls (bounded) instead of
// waiting for a signal, so a missing barrier in the publish or the read leaves it on the old
// record, and the ThreadSanitizer build reports the unordered accesses.
TEST(SettingsConcurrency, ThreadSeesLaterPublishOfAnotherThread) {
  TJEVSettings first;
  first.timeout = 1;
  PublishSettings(first);
  std::atomic<bool> looked{false};
  int seen = 0;
  std::thread reader([&] {
    seen = CurrentSettings()->timeout;
    looked = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen != 2 && std::chrono::steady_clock::now() < deadline) {
      seen = CurrentSettings()->timeout;
    }
  });
  // The publish follows the reader's first look, so its copy is the old record.
  for (int i = 0; i < 10000 && !looked.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ChangeSettings([](TJEVSettings& s) { s.timeout = 2; });
  reader.join();
  EXPECT_EQ(seen, 2);
  PublishSettings(TJEVSettings());
}

}  // namespace
