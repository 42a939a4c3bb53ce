#include "commands/dispatch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands_fixture.h"
#include "config/settings.h"
#include "config/status.h"
#include "support/request.h"

namespace {

using Lines = std::vector<std::string>;

struct DispatchCase {
  const char* text;
  int result;
  Lines reply;
};

TEST_F(CommandsTest, RequestsThatReachNoHandler) {
  const DispatchCase kCases[] = {
      {"GetInfo\n", 0, {"502", "EndOfTransmission signal missed"}},
      {"QUIT", 0, {"502", "EndOfTransmission signal missed"}},
      {"   \n\r", 0, {"500", "Void request received"}},
      {"\r", 0, {"500", "Void request received"}},
      {"\t \r\nx\n\r", 0, {"500", "Void request received"}},
      {"getinfo\n\r", 0, {"500", "Unknown command \"getinfo\""}},
      {"GetInfoX\n\r", 0, {"500", "Unknown command \"GetInfoX\""}},
      {"Get Info\n\r", 0, {"500", "Unknown command \"Get Info\""}},
      {"upgradecode\n200\n\r", 0, {"500", "Unknown command \"upgradecode\""}},
  };
  for (const DispatchCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dispatch(c.text), c.result);
    EXPECT_EQ(ReplyLines(), c.reply);
  }
}

TEST_F(CommandsTest, FixedRepliesIgnoreTheirParameters) {
  const char* kNotApplicable[] = {"TEST-DiskSpace",    "TEST-Service",    "TEST-NTLog",
                                  "TEST-PerfCounter",  "GetServicesList", "GetEventLogFiles",
                                  "GetEventLogSources"};
  const char* kNotImplemented[] = {"GetDriveList", "TEST-Script", "TEST-SNMP", "TEST-Ping"};
  for (const char* word : kNotApplicable) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Dispatch(std::string(word) + "\n/tmp\n1\n\r"), 1);
    EXPECT_EQ(ReplyLines(), (Lines{"500", "Not applicable for UNIX/Linux"}));
  }
  for (const char* word : kNotImplemented) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Dispatch(std::string(word) + "\n\r"), 1);
    EXPECT_EQ(ReplyLines(), (Lines{"500", "not implemented yet"}));
  }
}

TEST_F(CommandsTest, CommandWordIsTrimmedAndTheEndMarkMayFollowItDirectly) {
  for (const char* text : {"  GetInfo  \n\r", "GetInfo\r", "\tGetInfo\r\n\r"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Dispatch(text), 1);
    ASSERT_FALSE(ReplyLines().empty());
    EXPECT_EQ(ReplyLines()[0], "200");
    EXPECT_EQ(ValueOf(ReplyLines(), "AgentVersion"), "1.28");
  }
}

// Parameters lose only blanks and control bytes at their ends: a UTF-8 letter at either end of
// a path, a mask, a name or a text stays, so each command examines what was asked for.
TEST_F(CommandsTest, ParametersKeepTheBytesOfLettersAtTheirEnds) {
  const std::string e = "\xc3\xa9";  // UTF-8 e-acute
  const std::string d = Dir();
  ASSERT_EQ(::mkdir(PathOf("d" + e).c_str(), 0700), 0);
  WriteFile("caf" + e, "x" + e);
  WriteFile("d" + e + "/" + e + "a", "1234");
  WriteFile("d" + e + "/b", "12");
  std::string script = WriteFile("count.sh", "#!/bin/sh\nprintf %s \"$1\" | wc -c\n");
  ::chmod(script.c_str(), 0700);
  ChangeSettings([&](TJEVSettings& s) { s.proccntscript = FromStd(script); });

  struct Case {
    std::string request;
    Lines wantStart;  // the first lines of the reply
  };
  const Case kCases[] = {
      {"TEST-FileExists\n" + d + "/caf" + e + " \n", {"200", "     3"}},
      {"TEST-FileCRC\n" + d + "/caf" + e + "\t\n", {"200"}},
      {"TEST-FolderSize\n" + d + "/d" + e + "\n0\n", {"200", "     6"}},
      {"TEST-FolderSize\n" + d + "/d" + e + "/" + e + "*\n0\n", {"200", "     4"}},
      {"TEST-CountFiles\n" + d + "/d" + e + "/\n " + e + "*\n0\n0\n0\n", {"200", "1"}},
      {"TEST-FileCompare\n3\n" + d + "/caf" + e + "\n" + e + "\n1\n0\n", {"200", "1"}},
      {"TEST-Process\n\n caf" + e + " \n", {"200", "5"}},
      {"GetFilesList\n" + d + "/d" + e + "\n*\n0\n1\n0\n0\n0\n0\n0\n",
       {"200", d + "/d" + e + "/", "2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    Dispatch(c.request + "\r");
    Lines got = ReplyLines();
    if (got.size() > c.wantStart.size()) got.resize(c.wantStart.size());
    EXPECT_EQ(got, c.wantStart);
  }
  // TEST-FileExists names the file it examined.
  Dispatch("TEST-FileExists\n" + d + "/caf" + e + "\n\r");
  ASSERT_FALSE(ReplyLines().empty());
  EXPECT_EQ(ReplyLines().back(), d + "/caf" + e);
}

// The dispatcher lets a scan ask whether the request's client is still there: a client that has
// closed its connection stops a log scan or a file search before its next block.
TEST_F(CommandsTest, AScanStopsWhenTheRequestsClientHasGone) {
  std::string log;
  while (log.size() < (1u << 20)) log += "an ordinary line of the log\n";
  const std::string path = WriteFile("app.log", log + "the last line\n");
  const std::string requests[] = {
      "TEST-TextLog\n" + path + "\nlast line\n0\n1\n1\n0\n1\n1\n0\n\r",
      "TEST-FileCompare\n3\n" + path + "\nlast line\n1\n0\n\r",
  };
  for (bool gone : {false, true}) {
    for (const std::string& text : requests) {
      SCOPED_TRACE(text.substr(0, text.find('\n')) + (gone ? " gone" : " connected"));
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      if (gone) ::close(pair[1]);
      String bytes;
      bytes.CopyData(text.data(), static_cast<int>(text.size()));
      CXRequest request = MakeRequest(bytes);
      ThreadParams params;
      params.sock = pair[0];
      reply.InitPacket(nullptr, "key");
      ProcessCXRequest(request, reply, flags, params, upgrade);
      ::close(pair[0]);
      if (!gone) ::close(pair[1]);
      ASSERT_GE(ReplyLines().size(), 2u);
      if (gone) {
        EXPECT_EQ(ReplyLines()[0], "301");
      } else {
        EXPECT_EQ(ReplyLines()[0], "200");
        EXPECT_NE(ReplyLines()[1], "0");
      }
    }
  }
}

TEST_F(CommandsTest, ManagementGuardFollowsSwitchAndAddressList) {
  EXPECT_EQ(Dispatch("QUIT\n\r", "10.0.0.1"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"600", "Operation is not allowed"}));
  EXPECT_EQ(flags.terminate.load(), 0);

  EXPECT_EQ(Dispatch("QUIT\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "Ok"}));
  EXPECT_EQ(flags.terminate.load(), 1);

  EXPECT_EQ(Dispatch("ReloadApp\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "Ok"}));
  EXPECT_EQ(flags.reload.load(), 1);

  LoadConfig("allowmanage=0\n");
  TJEVFlags fresh;
  for (const char* word : {"QUIT", "ReloadApp", "ReloadCfg", "GetSettings", "SetSettings"}) {
    SCOPED_TRACE(word);
    CXRequest request(String((std::string(word) + "\nComment=changed\n\r").c_str()));
    ThreadParams params;
    params.peer = IpAddress::V4(htonl(INADDR_LOOPBACK));
    reply.InitPacket(nullptr, "key");
    EXPECT_EQ(ProcessCXRequest(request, reply, fresh, params, upgrade), 1);
    EXPECT_EQ(ReplyLines(), (Lines{"600", "Operation is not allowed"}));
  }
  EXPECT_EQ(fresh.terminate.load(), 0);
  EXPECT_EQ(fresh.reload.load(), 0);
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "");

  LoadConfig("manageaddr=10.0.0.1-10.0.0.9\n");
  EXPECT_EQ(Dispatch("ReloadCfg\n\r", "10.0.0.5"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "Ok"}));
  EXPECT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ReplyLines()[0], "600");
}

TEST_F(CommandsTest, ReloadCfgReadsTheFileOrReportsWhyNot) {
  WriteFile("jev.cfg", ReadFile("jev.cfg") + "comment=from the file\n");
  EXPECT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "Ok"}));
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "from the file");

  WriteFile("jev.cfg", "comment=other\n");  // no password, no jevpath
  EXPECT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"300", "  Password is not specified!",
                                 "  Full path to the agent is not specified!"}));
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "from the file");

  std::remove(ConfigPath().c_str());
  EXPECT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"300", "Cannot open configuration file '" + ConfigPath() + "'"}));
}

TEST_F(CommandsTest, UpgradeCodeGuardClaimAndSizeCheck) {
  EXPECT_EQ(Dispatch("UpgradeCode\n1000\n\r", "10.0.0.1"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"600", "Operation is not allowed"}));

  struct SizeCase {
    const char* size;
    const char* code;
  };
  // A size in range starts the transfer: the claim is held and the file is there until the
  // transfer ends (here: abandoned).
  const SizeCase kSizes[] = {{"100", "501"}, {"abc", "501"},      {"10485760", "501"}, {"", "501"},
                             {"101", "200"}, {"10485759", "200"}, {" 5000 ", "200"}};
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(Dispatch(std::string("UpgradeCode\n") + c.size + "\n\r"), 1);
    ASSERT_FALSE(ReplyLines().empty());
    EXPECT_EQ(ReplyLines()[0], c.code);
    bool started = std::string(c.code) == "200";
    if (!started) {
      EXPECT_EQ(ReplyLines()[1], "Wrong file parameter(s)");
    }
    EXPECT_EQ(upgrade.active, started ? 1 : 0);
    EXPECT_EQ(::access(PathOf("jev__.upd").c_str(), F_OK) == 0, started);
    AbandonUpgrade(upgrade);
    EXPECT_NE(::access(PathOf("jev__.upd").c_str(), F_OK), 0);
  }

  ASSERT_EQ(JEVFlags.ClaimUpgrade(), 1);  // another connection holds the claim
  EXPECT_EQ(Dispatch("UpgradeCode\n1000\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"302"}));
  JEVFlags.ReleaseUpgrade();
  EXPECT_EQ(Dispatch("UpgradeCode\n100\n\r"), 1);
  EXPECT_EQ(ReplyLines()[0], "501");

  LoadConfig("allowupdates=0\n");
  EXPECT_EQ(Dispatch("UpgradeCode\n1000\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"600", "Operation is not allowed"}));
}

}  // namespace
