#include "config/output.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "config/settings.h"
#include "support/temp_dir.h"

namespace {

// Lines are checked against patterns in which @ stands for the time and ~ for the date.
std::regex Pattern(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]";
    } else if (c == '~') {
      out += "[01][0-9]/[0-3][0-9]/[0-9]{4}";
    } else if (std::strchr("[].\\()*+?{}|^$/", c) != nullptr) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return std::regex(out);
}

IpAddress Address(const char* text) {
  IpAddress a;
  IpAddress::ParseLiteral(text, a);
  return a;
}

class OutputTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    settings_.interactive = 1;
    settings_.logsuccess = 1;
    settings_.logfails = 1;
    settings_.oklogfile = "ok.log";
    settings_.badlogfile = "bad.log";
    settings_.verboselogfile = "verbose.log";
    std::string cfg = PathOf("jev.cfg");
    std::strncpy(settings_.cfgPath, cfg.c_str(), sizeof(settings_.cfgPath) - 1);
    PublishSettings(settings_);
  }
  void TearDown() override {
    PublishSettings(TJEVSettings());
    TempDirTest::TearDown();
  }

  // The console output of one showmessage call.
  std::string Show(const char* text, const IpAddress& peer, MsgType type, int hasArgs = 0,
                   const char* arg = nullptr) {
    testing::internal::CaptureStdout();
    showmessage(text, peer, type, hasArgs, arg);
    return testing::internal::GetCapturedStdout();
  }

  TJEVSettings settings_;
};

TEST_F(OutputTest, ConsoleAndLogLinesForAPeerAndForLocal) {
  std::string console = Show("TCP connection accepted\n", Address("10.0.0.5"), MsgOk);
  EXPECT_TRUE(std::regex_match(console, Pattern("[jev][@]\t 10.0.0.5\t TCP connection accepted\n")))
      << console;
  std::string ok = ReadFile("ok.log");
  EXPECT_TRUE(std::regex_match(ok, Pattern("[~ @]\t 10.0.0.5\t TCP connection accepted\n"))) << ok;

  console = Show("Return to original port\n", LOCAL, MsgBad);
  EXPECT_TRUE(std::regex_match(console, Pattern("[jev][@]\t jev\t\t Return to original port\n")))
      << console;
  std::string bad = ReadFile("bad.log");
  EXPECT_TRUE(std::regex_match(bad, Pattern("[~ @]\t jev\t\t Return to original port\n"))) << bad;
  EXPECT_EQ(ReadFile("ok.log"), ok);  // a failure is no success line
  EXPECT_FALSE(std::filesystem::exists(PathOf("verbose.log")));
}

TEST_F(OutputTest, FormatsOnlyWhenAskedTo) {
  EXPECT_TRUE(std::regex_match(Show("100% done %s\n", LOCAL, MsgInfo),
                               Pattern("[jev][@]\t jev\t\t 100% done %s\n")));
  EXPECT_TRUE(std::regex_match(Show("Unknown command \"%s\"\n", LOCAL, MsgBad, 1, "FOO"),
                               Pattern("[jev][@]\t jev\t\t Unknown command \"FOO\"\n")));
}

TEST_F(OutputTest, DebugMessagesNeedVerboseDebugging) {
  settings_.verbose = 1;
  PublishSettings(settings_);
  EXPECT_EQ(Show("debug detail\n", LOCAL, MsgDebug), "");
  EXPECT_FALSE(std::filesystem::exists(PathOf("verbose.log")));

  settings_.verboseDebug = 1;
  PublishSettings(settings_);
  EXPECT_NE(Show("debug detail\n", LOCAL, MsgDebug), "");
  EXPECT_TRUE(std::regex_match(ReadFile("verbose.log"), Pattern("[~ @]\t jev\t\t debug detail\n")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("ok.log")));
}

TEST_F(OutputTest, LongMessagesAreCutTo511BytesAndKeepTheirLineEnd) {
  std::string longText(600, 'm');
  std::string console = Show(longText.c_str(), LOCAL, MsgOk);
  EXPECT_EQ(console.size(), 511u);
  EXPECT_EQ(console.substr(console.size() - 2), "m\n");

  // A long peer text followed by the next message: two lines, both ending in LF.
  std::string word(470, 'W');
  Show("Unknown command \"%s\"\n", LOCAL, MsgOk, 1, word.c_str());
  Show("Unknown command \"%s\"\n", LOCAL, MsgOk, 1, "Foo");
  std::string ok = ReadFile("ok.log");
  ASSERT_EQ(std::count(ok.begin(), ok.end(), '\n'), 3) << ok;
  EXPECT_EQ(ok.substr(0, 511).back(), '\n');
  EXPECT_EQ(ok.substr(511, 511).back(), '\n');
  EXPECT_NE(ok.find("\"Foo\"\n"), std::string::npos);

  // An escape is never cut in half: the line ends before it.
  std::string escapes(200, '\x1b');
  console = Show("%s\n", LOCAL, MsgOk, 1, escapes.c_str());
  EXPECT_LE(console.size(), 511u);
  EXPECT_TRUE(std::regex_match(console, std::regex("[^\\n]*( \\\\x1b)?(\\\\x1b)*\n"))) << console;
}

TEST_F(OutputTest, PeerTextShowsControlBytesAsEscapes) {
  struct Case {
    std::string peer;
    std::string shown;
  } cases[] = {
      {"A\r\n[01/01/2026 00:00:00]\t fake", "A\\x0d\\x0a[01/01/2026 00:00:00]\\x09 fake"},
      {"\x1b[2J\x7f\x01", "\\x1b[2J\\x7f\\x01"},
      // Valid UTF-8 stays; C1 controls (also as UTF-8) and stray bytes are escaped.
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\x9b"
       "31m \xc2\x9b \xff\xc3",
       "\\x9b"
       "31m \\xc2\\x9b \\xff\\xc3"},
      {"\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    std::string console =
        Show("Unknown command \"%s\"\n", Address("10.0.0.5"), MsgBad, 1, c.peer.c_str());
    EXPECT_EQ(console.substr(console.find(" Unknown")), " Unknown command \"" + c.shown + "\"\n")
        << c.shown;
  }
  std::string bad = ReadFile("bad.log");
  EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 5) << bad;
  EXPECT_EQ(bad.find('\x1b'), std::string::npos);
}

TEST_F(OutputTest, LogNamesWithoutDirectoryLieBesideTheConfigurationFile) {
  settings_.interactive = 0;
  settings_.oklogfile = PathOf("abs.log").c_str();
  PublishSettings(settings_);
  EXPECT_EQ(Show("quiet\n", LOCAL, MsgOk), "");
  EXPECT_NE(ReadFile("abs.log").find("quiet"), std::string::npos);

  writelog("direct.log", "one line\n");
  EXPECT_EQ(ReadFile("direct.log"), "one line\n");
  writelog("", "dropped\n");
  writelog("direct.log", nullptr);
  EXPECT_EQ(ReadFile("direct.log"), "one line\n");
}

TEST_F(OutputTest, EachLineGoesToTheFileTheNameStandsForNow) {
  settings_.interactive = 0;
  PublishSettings(settings_);
  Show("first\n", LOCAL, MsgOk);
  Show("second\n", LOCAL, MsgOk);
  // Moved away (as log rotation does): the next line starts a new file under the name.
  std::filesystem::rename(PathOf("ok.log"), PathOf("ok.log.1"));
  Show("third\n", LOCAL, MsgOk);
  // Removed: created again.
  std::filesystem::remove(PathOf("ok.log.1"));
  Show("fourth\n", LOCAL, MsgOk);
  std::filesystem::remove(PathOf("ok.log"));
  Show("fifth\n", LOCAL, MsgOk);

  std::string now = ReadFile("ok.log");
  EXPECT_EQ(now.find("first"), std::string::npos);
  EXPECT_EQ(now.find("fourth"), std::string::npos);
  EXPECT_NE(now.find("fifth"), std::string::npos) << now;

  // A name moved back and forth between files keeps following the name.
  Show("sixth\n", LOCAL, MsgOk);
  std::filesystem::rename(PathOf("ok.log"), PathOf("kept.log"));
  Show("seventh\n", LOCAL, MsgOk);
  std::string kept = ReadFile("kept.log");
  EXPECT_NE(kept.find("sixth"), std::string::npos);
  EXPECT_EQ(kept.find("seventh"), std::string::npos);
  EXPECT_NE(ReadFile("ok.log").find("seventh"), std::string::npos);

  // Replaced: another file renamed onto the name gets the next line.
  WriteFile("other.log", "other\n");
  std::filesystem::rename(PathOf("other.log"), PathOf("ok.log"));
  Show("eighth\n", LOCAL, MsgOk);
  std::string replaced = ReadFile("ok.log");
  EXPECT_EQ(replaced.find("seventh"), std::string::npos);
  EXPECT_EQ(replaced.rfind("other\n", 0), 0u) << replaced;
  EXPECT_NE(replaced.find("eighth"), std::string::npos) << replaced;
}

}  // namespace
