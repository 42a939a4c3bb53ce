#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cipher_env.h"
#include "config/output.h"
#include "config/settings.h"
#include "protocol/jev_const.h"
#include "support/temp_dir.h"

namespace {

std::string Le(long long v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string Encrypt(const std::string& data, const std::string& key) {
  return ToStd(EncodeData(FromStd(data), FromStd(key), 0));
}

// The fields of a request packet; the length fields follow the contents unless overridden.
struct Frame {
  std::string signature = "\x03\x12";
  std::string pswd = NettleMd5("secret");
  std::string key = Encrypt("sess", "secret");
  std::string request = Encrypt("GetInfo\n\r", "sess");
  std::string ignored;  // inside the announced length, after the request field
  std::optional<long long> pswdLen, keyLen, requestLen, packetLen;

  std::string Bytes() const {
    std::string body = signature + Le(pswdLen.value_or(pswd.size()), 2) + pswd +
                       Le(keyLen.value_or(key.size()), 2) + key +
                       Le(requestLen.value_or(request.size()), 4) + request + ignored;
    return Le(packetLen.value_or(body.size()), 4) + body;
  }
};

CXRequest Received(const std::string& bytes) { return CXRequest(FromStd(bytes)); }

TEST(WholePacket, CompleteOnlyWhenAllAnnouncedBytesArrived) {
  std::string packet = Frame().Bytes();
  CXRequest request;
  for (size_t i = 0; i < packet.size(); ++i) {
    EXPECT_FALSE(request.WholePacket()) << i << " bytes";
    request.AddChar(packet[i]);
  }
  EXPECT_TRUE(request.WholePacket());
  request.AddChar('x');
  EXPECT_TRUE(request.WholePacket());
}

TEST(WholePacket, ShortPacketsAndOversizedAnnouncements) {
  struct Case {
    std::string bytes;
    bool whole;
  };
  const Case kCases[] = {
      {Le(0, 4) + std::string(9, '\0'), false},   // 13 bytes are never complete
      {Le(10, 4) + std::string(10, '\0'), true},  // the smallest frame
      {Le(9, 4) + std::string(10, '\0'), true},   // too many bytes: complete, then rejected
      {Le(11, 4) + std::string(10, '\0'), false},
      {Le(kMaxPacketLength + 1, 4) + std::string(10, '\0'), true},  // over the limit: give up
      {Le(kMaxPacketLength, 4) + std::string(10, '\0'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Hex(c.bytes.substr(0, 4)) + " / " + std::to_string(c.bytes.size()));
    EXPECT_EQ(Received(c.bytes).WholePacket() != 0, c.whole);
  }
}

TEST(ParseInitRequest, AcceptsValidPackets) {
  struct Case {
    const char* name;
    std::string password;
    Frame frame;
    std::string key, text;
  };
  Frame normal;
  Frame trailing;
  trailing.ignored = "junk";
  Frame emptyPassword;
  emptyPassword.pswd = "";
  emptyPassword.key = Encrypt("sess", "");
  Frame emptyKey;
  emptyKey.key = "";
  emptyKey.request = Encrypt("GetInfo\n\r", "");
  Frame emptyRequest;
  emptyRequest.request = "";
  const Case kCases[] = {
      {"normal", "secret", normal, "sess", "GetInfo\n\r"},
      {"bytes after the request are ignored", "secret", trailing, "sess", "GetInfo\n\r"},
      {"empty password", "", emptyPassword, "sess", "GetInfo\n\r"},
      {"empty session key", "secret", emptyKey, "", "GetInfo\n\r"},
      {"empty request", "secret", emptyRequest, "sess", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CXRequest request = Received(c.frame.Bytes());
    ASSERT_EQ(request.ParseInitRequest(FromStd(c.password), LOCAL), 1);
    EXPECT_EQ(ToStd(request.GetSessionKey()), c.key);
    EXPECT_EQ(ToStd(request), c.text);
  }
}

TEST(ParseInitRequest, RejectsMalformedOrUnauthenticatedPackets) {
  struct Case {
    const char* name;
    std::string password;
    std::string bytes;
  };
  auto with = [](auto change) {
    Frame f;
    change(f);
    return f.Bytes();
  };
  const Case kCases[] = {
      {"13 bytes", "secret", Le(9, 4) + std::string(9, '\0')},
      {"one byte more than announced", "secret", Frame().Bytes() + "x"},
      {"one byte less than announced", "secret", with([](Frame& f) { f.packetLen = 4000; })},
      {"over the size limit", "secret", with([](Frame& f) { f.packetLen = kMaxPacketLength + 1; })},
      {"swapped signature", "secret", with([](Frame& f) { f.signature = "\x12\x03"; })},
      {"digest differs in one byte", "secret", with([](Frame& f) { f.pswd[7] ^= 1; })},
      {"no digest for a password", "secret", with([](Frame& f) { f.pswd = ""; })},
      {"digest of the empty password", "", with([](Frame& f) { f.pswd = NettleMd5(""); })},
      {"digest cut short", "secret", with([](Frame& f) { f.pswd.resize(15); })},
      {"password field past the end", "secret", with([](Frame& f) { f.pswdLen = 0xFFFF; })},
      {"key field past the end", "secret", with([](Frame& f) { f.keyLen = 0xFFFF; })},
      {"request field past the end", "secret", with([](Frame& f) { f.requestLen = 1000; })},
      {"negative request length", "secret", with([](Frame& f) { f.requestLen = 0xFFFFFFFF; })},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CXRequest request = Received(c.bytes);
    request.sessionKey = "stale";
    EXPECT_EQ(request.ParseInitRequest(FromStd(c.password), LOCAL), 0);
    EXPECT_EQ(request.GetSessionKey().Length(), 0);
    EXPECT_EQ(Hex(ToStd(request)), Hex(c.bytes));
  }
}

TEST(ParseInitRequest, AssignmentKeepsTheSessionKey) {
  CXRequest request = Received(Frame().Bytes());
  ASSERT_EQ(request.ParseInitRequest("secret", LOCAL), 1);
  request = "other text";
  EXPECT_EQ(ToStd(request.GetSessionKey()), "sess");
  request = String("more");
  EXPECT_EQ(ToStd(request.GetSessionKey()), "sess");
}

class VerboseDebugTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDebug(0); }

  static void SetDebug(int on) {
    ChangeSettings([on](TJEVSettings& s) {
      s.interactive = on;
      s.verbose = 0;
      s.verboseDebug = on;
    });
  }

  static std::string ParseOutput(const std::string& bytes, const char* password, int* result) {
    CXRequest request = Received(bytes);
    ::testing::internal::CaptureStdout();
    *result = request.ParseInitRequest(password, LOCAL);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(VerboseDebugTest, ReportsSizesAndWrongPassword) {
  SetDebug(1);
  std::string packet = Frame().Bytes();
  int result = 0;
  std::string out = ParseOutput(packet, "secret", &result);
  EXPECT_EQ(result, 1);
  for (std::string line : {"<-- TCP packet size: " + std::to_string(packet.size()),
                           "<-- JEV packet size: " + std::to_string(packet.size() - 4),
                           std::string("<-- Pswd size: 16"), std::string("<-- Key size: 4"),
                           std::string("<-- Req size: 9")}) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << " in\n" << out;
  }
  EXPECT_EQ(out.find("Wrong password"), std::string::npos);

  out = ParseOutput(packet, "Secret", &result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(out.find("<-- Wrong password or MD5 error\n"), std::string::npos) << out;

  Frame swapped;
  swapped.signature = "\x12\x03";
  out = ParseOutput(swapped.Bytes(), "secret", &result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(out.find("<-- Req size: 9\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Wrong password"), std::string::npos) << out;
}

TEST_F(VerboseDebugTest, SilentWithoutTheSwitch) {
  SetDebug(0);
  ChangeSettings([](TJEVSettings& s) { s.interactive = 1; });
  int result = 0;
  EXPECT_EQ(ParseOutput(Frame().Bytes(), "wrong", &result), "");
  EXPECT_EQ(result, 0);
}

}  // namespace
