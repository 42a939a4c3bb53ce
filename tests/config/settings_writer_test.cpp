#include "config/settings_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "env_guard.h"
#include "support/temp_dir.h"

namespace {

class SaveOptionsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    agent_ = WriteFile("jev", "binary");
  }
  void TearDown() override {
    SetConfigRenameForTesting(nullptr);
    TempDirTest::TearDown();
  }

  // Writes text as the configuration file and loads it (port 1055 as if given by -p).
  TJEVSettings Loaded(const std::string& text) {
    TJEVSettings s;
    s.port = 1055;
    std::string path = WriteFile("jev.cfg", text);
    std::strncpy(s.cfgPath, path.c_str(), sizeof(s.cfgPath) - 1);
    String err;
    EXPECT_EQ(s.LoadOptions(err), 1) << ToStd(err);
    return s;
  }

  std::string Base() const { return "password=secret\njevpath=" + agent_ + "\n"; }

  EnvGuard tmpdirGuard_{"TMPDIR"};
  std::string agent_;
};

// Every saved key with the values of a record loaded from Base() alone, in the saver's order.
const char kAllDefaults[] =
    "host=\r\nport=1055\r\ntimeout=4000\r\ncomment=\r\npassword=secret\r\nfilteractive=0\r\n"
    "filtermarks=1\r\nfilterlist=127.0.0.1\r\nverboselogfile=\r\nlogsuccess=0\r\nlogfails=1\r\n"
    "oklogfile=log1.txt\r\nbadlogfile=log2.txt\r\nallowupdates=1\r\nallowmanage=1\r\n"
    "updateaddr=127.0.0.1\r\nmanageaddr=127.0.0.1\r\nunc=1\r\nfreespace=1\r\nfoldersize=1\r\n"
    "countfiles=1\r\nfileexists=1\r\nfilecrc=1\r\ncomparefiles=1\r\nprocess=1\r\ncpuusage=1\r\n"
    "script=1\r\nexternal=1\r\nping=1\r\ntcp=1\r\nudp=1\r\ntextlog=1\r\nshellscript=1\r\n"
    "executeaction=0\r\ntcpudpaction=0\r\nsyslogaction=0\r\n";

// kAllDefaults without the lines of the given keys.
std::string DefaultsWithout(std::initializer_list<std::string> keys) {
  std::string out = kAllDefaults;
  for (const std::string& key : keys) {
    size_t at = out.find(key + "=");
    while (at != 0 && at != std::string::npos && out[at - 1] != '\n') {
      at = out.find(key + "=", at + 1);
    }
    size_t end = out.find("\r\n", at) + 2;
    out.erase(at, end - at);
  }
  return out;
}

TEST_F(SaveOptionsTest, ReplacesValuesInPlaceAndAppendsMissingKeysInOrder) {
  const std::string kept =
      "# comment=1\r\n; port=9\n  #port=1\nUnknownKey = zz\ncpuusagescript=cpu.sh\n"
      "tmpdir=/nowhere\npidfile=/run/jev.pid\n";
  const std::string original = Base() + kept +
                               "Comment = old\r\nlogfails = 0 ; off\nLOGSUCCESS=\n"
                               "TCP\t=\t0\r\ncomment=older";
  TJEVSettings s = Loaded(original);
  s.comment = "new";
  s.logfails = 1;
  s.logsuccess = 1;
  s.tcp = 1;
  String err;
  ASSERT_EQ(s.SaveOptions(err), 1) << ToStd(err);
  EXPECT_EQ(ToStd(err), "");

  EXPECT_EQ(ReadFile("jev.cfg"),
            "password=secret\r\njevpath=" + agent_ + "\n" + kept +
                "Comment = new\r\nlogfails = 1 ; off\nLOGSUCCESS=1\nTCP\t=\t1\r\ncomment=new\r\n" +
                DefaultsWithout({"comment", "logfails", "logsuccess", "password", "tcp"}));
  EXPECT_EQ(ReadFile("jev.cfg.Old"), original);
  EXPECT_FALSE(std::filesystem::exists(PathOf("jev.cfg.New")));
}

TEST_F(SaveOptionsTest, EmptyTextAndNumbersReplaceTheRestOfTheLine) {
  TJEVSettings s = Loaded(Base() + "comment=old stuff ; x\nport = 99 # p\ntimeout=1\n");
  s.comment = "";
  s.timeout = 250;
  String err;
  ASSERT_EQ(s.SaveOptions(err), 1);
  std::string text = ReadFile("jev.cfg");
  EXPECT_NE(text.find("\ncomment=\r\nport = 1055\r\ntimeout=250\r\n"), std::string::npos) << text;
}

TEST_F(SaveOptionsTest, FilterListRoundTrips) {
  TJEVSettings s = Loaded(Base());
  s.filterlist = "10.0.0.1\r\n10.0.0.2";
  s.filtermarks = "01";
  String err;
  ASSERT_EQ(s.SaveOptions(err), 1);
  EXPECT_NE(ReadFile("jev.cfg").find("\r\nfilterlist=10.0.0.1 10.0.0.2\r\n"), std::string::npos);

  TJEVSettings back = Loaded(ReadFile("jev.cfg"));
  EXPECT_EQ(ToStd(back.filterlist), "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(ToStd(back.effectiveFilter), "\r\n10.0.0.2\r\n");
}

// A remotely set value with a line break must not become a line of its own: it could set a key
// that cannot be changed remotely, such as the executable that ReloadApp starts.
TEST_F(SaveOptionsTest, LineBreaksInValuesNeverStartNewLines) {
  TJEVSettings s = Loaded(Base() + "filterlist=1.1.1.1\n");
  s.filterlist = "10.0.0.1\njevpath=/tmp/evil";
  s.comment = "c\r\njevpath=/tmp/evil";
  String err;
  ASSERT_EQ(s.SaveOptions(err), 1);
  std::string text = ReadFile("jev.cfg");
  EXPECT_EQ(text.find("\njevpath=/tmp/evil"), std::string::npos) << text;

  TJEVSettings back = Loaded(text);
  EXPECT_EQ(ToStd(back.jevpath), agent_);
  EXPECT_EQ(ToStd(back.comment), "c");
  EXPECT_EQ(ToStd(back.filterlist), "10.0.0.1\njevpath=/tmp/evil");
}

TEST_F(SaveOptionsTest, LongLinesComeOutSplitAndLongValuesCut) {
  const std::string unknown = "zz=" + std::string(2497, 'y');  // 2500 bytes
  TJEVSettings s = Loaded(Base() + unknown + "\ncomment=old\n");
  s.comment = std::string(3000, 'c').c_str();
  String err;
  ASSERT_EQ(s.SaveOptions(err), 1);
  std::string text = ReadFile("jev.cfg");
  std::string split = unknown.substr(0, 1023) + "\r\n" + unknown.substr(1023, 1023) + "\r\n" +
                      unknown.substr(2046) + "\n";
  EXPECT_NE(text.find("\n" + split), std::string::npos);
  EXPECT_NE(text.find("\ncomment=" + std::string(1012, 'c') + "\r\n"), std::string::npos);
}

TEST_F(SaveOptionsTest, KeepsThePermissionBitsOfTheFile) {
  TJEVSettings s = Loaded(Base());
  ASSERT_EQ(::chmod(s.cfgPath, 0640), 0);
  String err;
  ASSERT_EQ(s.SaveOptions(err), 1);
  struct stat st;
  ASSERT_EQ(::stat(s.cfgPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SaveOptionsTest, MissingFileFailsAndCreatesNothing) {
  TJEVSettings s = Loaded(Base());
  ::unlink(s.cfgPath);
  String err;
  EXPECT_EQ(s.SaveOptions(err), 0);
  EXPECT_EQ(ToStd(err), "Cannot open configuration file '" + PathOf("jev.cfg") + "'");
  for (const char* name : {"jev.cfg", "jev.cfg.New", "jev.cfg.Old"}) {
    EXPECT_FALSE(std::filesystem::exists(PathOf(name))) << name;
  }

  TJEVSettings none;
  EXPECT_EQ(none.SaveOptions(err), 0);
  EXPECT_EQ(ToStd(err), "Configuration file is not specified");
}

int FailingRename(const char*, const char*) { return -1; }

TEST_F(SaveOptionsTest, FailedReplaceLeavesTheFileInPlace) {
  const std::string original = Base() + "comment=old\n";
  TJEVSettings s = Loaded(original);
  s.comment = "new";
  SetConfigRenameForTesting(FailingRename);
  String err;
  EXPECT_EQ(s.SaveOptions(err), 0);
  EXPECT_EQ(ToStd(err), "Cannot overwrite configuration file '" + PathOf("jev.cfg") + "'");
  EXPECT_EQ(ReadFile("jev.cfg"), original);
  EXPECT_FALSE(std::filesystem::exists(PathOf("jev.cfg.New")));
}

TEST_F(SaveOptionsTest, UnusableNewFileFailsAndLeavesTheFileInPlace) {
  const std::string original = Base();
  TJEVSettings s = Loaded(original);
  String err;

  // A directory in the way of the ".New" file.
  std::filesystem::create_directories(PathOf("jev.cfg.New/sub"));
  EXPECT_EQ(s.SaveOptions(err), 0);
  EXPECT_EQ(ToStd(err), "Cannot create new configuration file '" + PathOf("jev.cfg.New") + "'");
  EXPECT_EQ(ReadFile("jev.cfg"), original);
  std::filesystem::remove_all(PathOf("jev.cfg.New"));

  // A stale symbolic link is replaced, never followed.
  ASSERT_EQ(::symlink(PathOf("victim").c_str(), PathOf("jev.cfg.New").c_str()), 0);
  ASSERT_EQ(s.SaveOptions(err), 1) << ToStd(err);
  EXPECT_FALSE(std::filesystem::exists(PathOf("victim")));
}

}  // namespace
