#include "commands/info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "commands_fixture.h"
#include "config/settings.h"

namespace {

using Lines = std::vector<std::string>;

const char kAllTests[] =
    "TCP%0D%0AUDP%0D%0AUNC%0D%0AFolder Size%0D%0ACount Files%0D%0AFile Availability%0D%0AFile "
    "Integrity%0D%0AFile Compare%0D%0AText Log%0D%0AProcess%0D%0ACPU Usage%0D%0AExternal%0D%0A"
    "Shell Script%0D%0A";

TEST_F(CommandsTest, GetInfoLinesInOrderWithLoadDefaults) {
  LoadConfig("comment=rack 4 # east\n");
  ASSERT_EQ(Dispatch("GetInfo\nignored\n\r"), 1);
  utsname host;
  ASSERT_EQ(::uname(&host), 0);
  Lines want = {"200",
                "AgentName=jev monitoring agent",
                "AgentPlatform=Linux (Red Hat, Mandrake, SuSE)",
                "AgentVersion=1.28",
                "AgentDeveloper=The jev developers",
                "Service=0",
                "Active=0",
                "ActiveConnections=0",
                "OpenedConnections=0",
                "FailedConnections=0",
                std::string("Available tests=") + kAllTests,
                "Enabled tests=1111111111111",
                "Port=1055",
                "Timeout=4000",
                "Comment=rack 4 # east",
                "Available actions=Execute external command%0D%0ATCP/UDP send%0D%0ASyslog%0D%0A",
                "Enabled actions=000",
                std::string("HostName=") + host.nodename,
                std::string("RunningOS=") + host.sysname + " " + host.release + " " + host.version,
                "OSUpdates=not implemented"};
  EXPECT_EQ(ReplyLines(), want);
}

TEST_F(CommandsTest, GetInfoMarksFollowTheSwitches) {
  LoadConfig("tcp=0\nshellscript=0\nfilecrc=0\nsyslogaction=1\nexecuteaction=1\n");
  Dispatch("GetInfo\n\r");
  EXPECT_EQ(ValueOf(ReplyLines(), "Enabled tests"), "0111110111110");
  EXPECT_EQ(ValueOf(ReplyLines(), "Enabled actions"), "101");
}

TEST_F(CommandsTest, GetSettingsAppendsTheManagementLines) {
  LoadConfig(
      "filterlist=10.0.0.1 10.0.0.2\nfiltermarks=01\nlogsuccess=1\nmanageaddr=127.0.0.1,"
      "10.0.0.9\n");
  ASSERT_EQ(Dispatch("GetSettings\n\r"), 1);
  Lines lines = ReplyLines();
  ASSERT_GE(lines.size(), 14u);
  Lines tail(lines.end() - 14, lines.end());
  Lines want = {"LogOkConn=1",
                "LogBadConn=1",
                "OkLogFile=log1.txt",
                "BadLogFile=log2.txt",
                "Password=secret",
                "IPFiltering=0",
                "IPFilterAddr=10.0.0.1%0D%0A10.0.0.2",
                "IPFilterMarks=01",
                "AllowUpdates=1",
                "AllowRManage=1",
                "UpdateAddr=127.0.0.1",
                "ManageAddr=127.0.0.1,10.0.0.9",
                "ProgramsFile=",
                "ScriptsFile="};
  EXPECT_EQ(tail, want);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(ValueOf(lines, "AgentVersion"), "1.28");
}

TEST_F(CommandsTest, SetSettingsAppliesNamedLinesAndSaves) {
  ASSERT_EQ(Dispatch("SetSettings\nTCP=0\n Text Log = 1 \ntcp=1\nPort\nUDP=yes\n"
                     "Comment= two words \nService=1\nNoSuchName=1\nTimeout=-5\n\r"),
            1);
  EXPECT_EQ(ReplyLines(), (Lines{"200"}));
  std::shared_ptr<const TJEVSettings> s = CurrentSettings();
  EXPECT_EQ(s->tcp, 0);
  EXPECT_EQ(s->textlog, 1);
  EXPECT_EQ(s->udp, 0);
  EXPECT_EQ(s->timeout, -5);
  EXPECT_EQ(ToStd(s->comment), "two words");

  // What was saved comes back with a reload.
  ASSERT_EQ(Dispatch("SetSettings\nIPFilterAddr=10.0.0.1%0D%0A10.0.0.2\nIPFilterMarks=11\n"
                     "Password=n3w\nAllowRManage=1\n\r"),
            1);
  EXPECT_EQ(ReplyLines(), (Lines{"200"}));
  ASSERT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "Ok"}));
  s = CurrentSettings();
  EXPECT_EQ(ToStd(s->filterlist), "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(ToStd(s->effectiveFilter), "\r\n10.0.0.1\r\n10.0.0.2\r\n");
  EXPECT_EQ(ToStd(s->password), "n3w");
  Dispatch("GetSettings\n\r");
  EXPECT_EQ(ValueOf(ReplyLines(), "IPFilterAddr"), "10.0.0.1%0D%0A10.0.0.2");
}

TEST_F(CommandsTest, SetSettingsKeepsTheLettersAtTheEndsOfAValue) {
  ASSERT_EQ(Dispatch("SetSettings\nComment = \xc3\xa9t\xc3\xa9 \nPassword=p\xc3\xa9\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200"}));
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "\xc3\xa9t\xc3\xa9");
  // What was saved comes back whole.
  ASSERT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(ToStd(CurrentSettings()->password), "p\xc3\xa9");
}

TEST_F(CommandsTest, SetSettingsKeepsChangesInMemoryWhenTheSaveFails) {
  std::remove(ConfigPath().c_str());
  ASSERT_EQ(Dispatch("SetSettings\nComment=kept\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"300", "Cannot open configuration file '" + ConfigPath() + "'"}));
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "kept");
}

TEST_F(CommandsTest, SetSettingsRefusesUnusableValuesAndChangesNothing) {
  struct RefusedCase {
    const char* line;
    const char* reason;
  };
  const RefusedCase kCases[] = {{"Password=  ", "Password is not specified"},
                                {"Password=", "Password is not specified"},
                                {"Port=0", "Invalid port number"},
                                {"Port=abc", "Invalid port number"},
                                {"Port=65536", "Invalid port number"},
                                {"Port=-1", "Invalid port number"}};
  std::string before = ReadFile("jev.cfg");
  for (const RefusedCase& c : kCases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(Dispatch(std::string("SetSettings\nComment=x\n") + c.line + "\n\r"), 1);
    EXPECT_EQ(ReplyLines(), (Lines{"300", c.reason}));
    EXPECT_EQ(ToStd(CurrentSettings()->password), "secret");
    EXPECT_EQ(CurrentSettings()->port, 1055);
    EXPECT_EQ(ToStd(CurrentSettings()->comment), "");
    EXPECT_EQ(ReadFile("jev.cfg"), before);
  }
  ASSERT_EQ(Dispatch("SetSettings\nPort=65535\nPassword=x\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200"}));
  EXPECT_EQ(CurrentSettings()->port, 65535);
}

}  // namespace
