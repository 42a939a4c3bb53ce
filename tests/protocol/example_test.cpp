#include <gtest/gtest.h>

#include <string>

#include "cipher_env.h"
#include "protocol/client.h"
#include "protocol/jev_const.h"
#include "support/temp_dir.h"

namespace {

const char kPassword[] = "secret";
const char kSessionKey[] = "0123456789abcdef";
const char kRequest[] = "GetInfo\n\r";

TEST(WorkedExample, PrintForTheDocument) {
  String packet, err;
  ASSERT_EQ(BuildRequestPacket(kPassword, kSessionKey, kRequest, packet, err), 1);
  JEVReply reply;
  reply.InitPacket(nullptr, kSessionKey);
  reply.SetResult("200");
  reply.AddStringParam("jev", 0);
  reply.FinalizePacket();
  std::printf("request %s\nreply %s\n", Hex(ToStd(packet)).c_str(), Hex(ToStd(reply)).c_str());
}

}  // namespace
