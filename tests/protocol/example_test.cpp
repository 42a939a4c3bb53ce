// The worked example of docs/protocol.md: these bytes are quoted there, so a change here is a
// change of the wire format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "cipher_env.h"
#include "config/output.h"
#include "crypto/ciplib.h"
#include "crypto/twofish.h"
#include "protocol/client.h"
#include "protocol/jev_const.h"
#include "support/temp_dir.h"

namespace {

const char kPassword[] = "secret";
const char kSessionKey[] = "0123456789abcdef";
const char kRequest[] = "GetInfo\n\r";

const char kPasswordDigest[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";
const char kPasswordSha1[] = "e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4";
const char kSessionKeySha1[] = "fe5567e8d769550852182cdf69d74bb16dff8e29";
const char kPasswordFeedback[] = "7fae88184048002e67bb4336f7df734b";
const char kSessionKeyFeedback[] = "a961d0b2b3acd0e421d01e0675f28e08";
const char kKeyField[] = "31de6cdac8b4f81360a7438b690fab91";
const char kRequestField[] = "5f9d3ae29c6d1f09b2";
const char kRequestPacket[] =
    "33000000"
    "0312"
    "1000"
    "5ebe2294ecd0e0f08eab7690d2a6ee69"
    "1000"
    "31de6cdac8b4f81360a7438b690fab91"
    "09000000"
    "5f9d3ae29c6d1f09b2";
const char kReplyText[] = "200\nAgentVersion=1.28\n\r";
const char kReplyPacket[] =
    "17000000"
    "2ac9fb42acefa4054e4fb782ad0f960a6e5644bac5651b";

// The SHA-1 digest of keyText and the first feedback register: the block 00 01 .. 0F encrypted
// under that digest as a 192-bit key.
std::pair<std::string, std::string> KeySchedule(const char* keyText) {
  THash_SHA sha;
  unsigned char digest[20];
  std::memcpy(digest, sha.GetHash(keyText, static_cast<long>(std::strlen(keyText))), 20);
  Twofish_key key;
  Twofish_prepare_key(digest, 20, &key);
  unsigned char block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i);
  Twofish_encrypt(&key, block, block);
  return {Hex(std::string(reinterpret_cast<char*>(digest), 20)),
          Hex(std::string(reinterpret_cast<char*>(block), 16))};
}

TEST(WorkedExample, KeyDerivation) {
  EXPECT_EQ(KeySchedule(kPassword),
            std::make_pair(std::string(kPasswordSha1), std::string(kPasswordFeedback)));
  EXPECT_EQ(KeySchedule(kSessionKey),
            std::make_pair(std::string(kSessionKeySha1), std::string(kSessionKeyFeedback)));
}

TEST(WorkedExample, RequestPacketBytes) {
  EXPECT_EQ(Hex(ToStd(EncodePswd(kPassword))), kPasswordDigest);
  EXPECT_EQ(Hex(ToStd(EncodeData(kSessionKey, kPassword, 0))), kKeyField);
  EXPECT_EQ(Hex(ToStd(EncodeData(kRequest, kSessionKey, 0))), kRequestField);
  String packet, err;
  ASSERT_EQ(BuildRequestPacket(kPassword, kSessionKey, kRequest, packet, err), 1);
  EXPECT_EQ(Hex(ToStd(packet)), kRequestPacket);

  CXRequest request(FromStd(Unhex(kRequestPacket)));
  ASSERT_EQ(request.ParseInitRequest(kPassword, LOCAL), 1);
  EXPECT_EQ(ToStd(request), kRequest);
  EXPECT_EQ(ToStd(request.GetSessionKey()), kSessionKey);
}

TEST(WorkedExample, ReplyPacketBytes) {
  JEVReply reply;
  reply.InitPacket(nullptr, kSessionKey);
  reply.SetResult("200");
  reply.AddStringParam("AgentVersion=1.28", 0);
  reply.FinalizePacket();
  EXPECT_EQ(Hex(ToStd(reply)), kReplyPacket);

  ClientReply decoded;
  String err;
  ASSERT_EQ(ParseReplyPacket(FromStd(Unhex(kReplyPacket)), kSessionKey, decoded, err), 1);
  EXPECT_EQ(ToStd(decoded.text), kReplyText);
}

}  // namespace
