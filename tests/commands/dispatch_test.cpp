#include "commands/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands_fixture.h"
#include "config/settings.h"
#include "config/status.h"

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
