#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "protocol/jev_const.h"
#include "support/temp_dir.h"

namespace {

// The reply text before FinalizePacket turns it into a packet.
std::string Built(void (*fill)(JEVReply&)) {
  JEVReply reply;
  reply.SetResult("200");
  fill(reply);
  return ToStd(reply);
}

TEST(JEVReply, ValueFormats) {
  struct Case {
    const char* name;
    void (*fill)(JEVReply&);
    std::string want;
  };
  const Case kCases[] = {
      {"int", [](JEVReply& r) { r.AddIntParam(-42); }, "200\n-42\n"},
      {"int64 padded", [](JEVReply& r) { r.AddIntParam(42LL); }, "200\n    42\n"},
      {"int64 wide", [](JEVReply& r) { r.AddIntParam(12345678901LL); }, "200\n12345678901\n"},
      {"int64 negative", [](JEVReply& r) { r.AddIntParam(-5LL); }, "200\n    -5\n"},
      {"real half", [](JEVReply& r) { r.AddRealParam(0.5); }, "200\n0.5000\n"},
      {"real rounded", [](JEVReply& r) { r.AddRealParam(123.456789); }, "200\n123.4568\n"},
      {"bool",
       [](JEVReply& r) {
         r.AddBoolParam(7);
         r.AddBoolParam(0);
       },
       "200\n1\n0\n"},
      {"string", [](JEVReply& r) { r.AddStringParam("a\nb", 0); }, "200\na\nb\n"},
      {"string escaped", [](JEVReply& r) { r.AddStringParam("a\r\nb", 1); }, "200\na%0D%0Ab\n"},
      {"String with NUL",
       [](JEVReply& r) {
         String s = "x";
         s.AddChar('\0');
         r.AddStringParam(s, 0);
       },
       std::string("200\nx\0\n", 7)},
      {"empty String", [](JEVReply& r) { r.AddStringParam(String(), 1); }, "200\n\n"},
      {"null text", [](JEVReply& r) { r.AddStringParam(static_cast<const char*>(nullptr), 0); },
       "200\n\n"},
      {"var", [](JEVReply& r) { r.AddVarParams("%s=%d", "n", 3); }, "200\nn=3\n"},
      {"result text on its own line",
       [](JEVReply& r) {
         r.SetResult("301") += "I/O Error";
         r.AddIntParam(5);
       },
       "301\nI/O Error\n5\n"},
      {"SetResult starts over",
       [](JEVReply& r) {
         r.AddIntParam(1);
         r.SetResult("500") += "Void request received";
       },
       "500\nVoid request received"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Built(c.fill), c.want);
  }
}

TEST(JEVReply, TimeIsFourteenDigitsOfLocalTime) {
  tm local{};
  local.tm_mday = 5;
  local.tm_mon = 2;
  local.tm_year = 109;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  long calendar = static_cast<long>(mktime(&local));
  JEVReply reply;
  reply.SetResult("200");
  reply.AddTimeParam(calendar);
  reply.AddTimeParam(local);
  EXPECT_EQ(ToStd(reply), "200\n05032009070809\n05032009070809\n");
}

TEST(JEVReply, VarParamsCutsAtExactlyTheBufferAndDropsLonger) {
  for (int n : {2046, 2047, 2048, 2049, 5000}) {
    SCOPED_TRACE(n);
    JEVReply reply;
    reply.AddVarParams("%s", std::string(static_cast<size_t>(n), 'a').c_str());
    std::string want = n <= 2047   ? std::string(static_cast<size_t>(n), 'a') + "\n"
                       : n == 2048 ? std::string(2047, 'a') + "\n"
                                   : "";
    EXPECT_EQ(ToStd(reply), want);
  }
}

TEST(JEVReply, FinalizePacketFramesTheEncryptedText) {
  struct Case {
    const char* name;
    void (*fill)(JEVReply&);
    const char* plain;
  };
  const Case kCases[] = {
      {"code only", [](JEVReply& r) { r.SetResult("200"); }, "200\n\r"},
      {"lone CR", [](JEVReply& r) { r.InitPacket(nullptr, r.sessionKey); }, "\r"},
      {"text without LF", [](JEVReply& r) { r.SetResult("301") += "I/O Error"; },
       "301\nI/O Error\n\r"},
      {"init text", [](JEVReply& r) { r.InitPacket("hello", r.sessionKey); }, "hello\n\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JEVReply reply;
    reply.InitPacket(nullptr, "session key");
    reply = "leftover";
    EXPECT_EQ(ToStd(reply.sessionKey), "session key");
    c.fill(reply);
    reply.FinalizePacket();
    std::string packet = ToStd(reply);
    std::string plain = c.plain;
    ASSERT_EQ(packet.size(), plain.size() + 4);
    EXPECT_EQ(DecodeLength(packet.data(), 4), static_cast<int>(plain.size()));
    EXPECT_EQ(packet.substr(4), ToStd(EncodeData(c.plain, "session key", 0)));
  }
}

TEST(JEVReply, BoolConstTexts) {
  EXPECT_STREQ(BoolConst[0], "0");
  EXPECT_STREQ(BoolConst[1], "1");
}

}  // namespace
