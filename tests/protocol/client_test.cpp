#include "protocol/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/handles.h"
#include "cipher_env.h"
#include "config/output.h"
#include "protocol/jev_const.h"
#include "support/temp_dir.h"

namespace {

TEST(ClientPackets, RequestParsesOnTheAgentSideAndReplyDecodes) {
  TStrList params;
  params.Add("/tmp/a b");
  params.Add("");
  String text = ComposeRequestText("TEST-FileExists", params);
  EXPECT_EQ(ToStd(text), "TEST-FileExists\n/tmp/a b\n\n\r");

  String key = RandomSessionKey();
  EXPECT_EQ(key.Length(), 32);
  EXPECT_NE(ToStd(key), ToStd(RandomSessionKey()));

  String packet, err;
  ASSERT_EQ(BuildRequestPacket("secret", key, text, packet, err), 1) << ToStd(err);
  CXRequest request(packet);
  ASSERT_TRUE(request.WholePacket());
  ASSERT_EQ(request.ParseInitRequest("secret", LOCAL), 1);
  EXPECT_EQ(ToStd(request), ToStd(text));
  EXPECT_EQ(ToStd(request.GetSessionKey()), ToStd(key));

  JEVReply reply;
  reply.InitPacket(nullptr, request.GetSessionKey());
  reply.SetResult("200") += "Ok";
  reply.AddIntParam(7);
  reply.FinalizePacket();
  ClientReply decoded;
  ASSERT_EQ(ParseReplyPacket(reply, key, decoded, err), 1) << ToStd(err);
  EXPECT_EQ(ToStd(decoded.text), "200\nOk\n7\n\r");
  EXPECT_EQ(ToStd(decoded.code), "200");
  EXPECT_EQ(ToStd(decoded.body), "Ok\n7\n");
}

TEST(ClientPackets, RejectsBrokenReplyFrames) {
  JEVReply reply;
  reply.InitPacket("200", "k");
  reply.FinalizePacket();
  std::string good = ToStd(reply);
  const std::pair<std::string, const char*> kCases[] = {
      {"", "Reply too short"},
      {good.substr(0, 3), "Reply too short"},
      {good.substr(0, good.size() - 1), "Reply truncated"},
      {good + "x", "Reply longer than announced"},
      {std::string("\xff\xff\xff\xff", 4), "Reply truncated"},
  };
  for (const auto& [bytes, message] : kCases) {
    ClientReply decoded;
    String err;
    EXPECT_EQ(ParseReplyPacket(FromStd(bytes), "k", decoded, err), 0) << Hex(bytes);
    EXPECT_EQ(ToStd(err), message);
  }
}

TEST(ClientPackets, BuildRefusesOversizedFields) {
  String packet, err;
  String longKey = FromStd(std::string(0x10000, 'k'));
  EXPECT_EQ(BuildRequestPacket("pw", longKey, "GetInfo\n\r", packet, err), 0);
  EXPECT_EQ(ToStd(err), "Session key too long");
  String longText = FromStd(std::string(kMaxPacketLength, 't'));
  EXPECT_EQ(BuildRequestPacket("pw", "k", longText, packet, err), 0);
  EXPECT_EQ(ToStd(err), "Request too long");
}

enum class Behaviour { kAnswer, kAnswerByteByByte, kCloseWithoutReply, kStaySilent };

// A one-connection agent on 127.0.0.1 that behaves as told. Every wait is bounded.
class FakeAgent {
 public:
  explicit FakeAgent(Behaviour behaviour) : behaviour_(behaviour) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        ::listen(listener_.Get(), 1) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeAgent() {
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  std::string Received() const { return received_; }

 private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }

  void Serve() {
    if (!Readable(listener_.Get())) return;
    UniqueFd peer(::accept(listener_.Get(), nullptr, nullptr));
    CXRequest request;
    char chunk[1024];
    while (!request.WholePacket() && Readable(peer.Get())) {
      ssize_t n = ::recv(peer.Get(), chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      request.AddData(chunk, static_cast<int>(n));
    }
    if (behaviour_ == Behaviour::kCloseWithoutReply) return;
    if (behaviour_ == Behaviour::kStaySilent) {
      Readable(peer.Get());  // until the client gives up and closes
      return;
    }
    if (!request.ParseInitRequest("secret", LOCAL)) return;
    received_ = ToStd(request);
    JEVReply reply;
    reply.InitPacket(nullptr, request.GetSessionKey());
    reply.SetResult("200") += "Got ";
    reply += request.GetParam(1, 1);
    reply.FinalizePacket();
    int step = behaviour_ == Behaviour::kAnswerByteByByte ? 1 : reply.Length();
    for (int at = 0; at < reply.Length(); at += step) {
      ::send(peer.Get(), reply.Data() + at, static_cast<size_t>(step), MSG_NOSIGNAL);
    }
  }

  Behaviour behaviour_;
  UniqueFd listener_;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(ExchangeRequest, ReplyReceivedWholeOrInPieces) {
  for (Behaviour b : {Behaviour::kAnswer, Behaviour::kAnswerByteByByte}) {
    FakeAgent agent(b);
    ClientReply reply;
    String err;
    EXPECT_EQ(ExchangeRequest("127.0.0.1", agent.Port(), "secret", "GetInfo\n\r", 5000, reply, err),
              ExchangeStatus::kReplyReceived)
        << ToStd(err);
    EXPECT_EQ(ToStd(reply.code), "200");
    EXPECT_EQ(ToStd(reply.body), "Got GetInfo\n");
  }
}

TEST(ExchangeRequest, ClosedWithoutReply) {
  FakeAgent agent(Behaviour::kCloseWithoutReply);
  ClientReply reply;
  String err;
  EXPECT_EQ(ExchangeRequest("127.0.0.1", agent.Port(), "secret", "GetInfo\n\r", 5000, reply, err),
            ExchangeStatus::kClosedWithoutReply);
  EXPECT_EQ(ToStd(err), "Connection closed without a reply");
}

TEST(ExchangeRequest, SilentAgentTimesOut) {
  FakeAgent agent(Behaviour::kStaySilent);
  ClientReply reply;
  String err;
  EXPECT_EQ(ExchangeRequest("127.0.0.1", agent.Port(), "secret", "GetInfo\n\r", 200, reply, err),
            ExchangeStatus::kFailed);
  EXPECT_EQ(ToStd(err), "Reply timed out");
}

TEST(ExchangeRequest, CannotConnect) {
  // A bound socket that does not listen refuses connections.
  UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(address);
  ASSERT_EQ(::bind(bound.Get(), reinterpret_cast<sockaddr*>(&address), len), 0);
  ASSERT_EQ(::getsockname(bound.Get(), reinterpret_cast<sockaddr*>(&address), &len), 0);

  ClientReply reply;
  String err;
  EXPECT_EQ(ExchangeRequest("127.0.0.1", ntohs(address.sin_port), "secret", "GetInfo\n\r", 2000,
                            reply, err),
            ExchangeStatus::kFailed);
  EXPECT_NE(ToStd(err).find("Cannot connect"), std::string::npos) << ToStd(err);

  std::string unresolvable(70, 'a');
  unresolvable += ".invalid";
  EXPECT_EQ(ExchangeRequest(unresolvable.c_str(), 1055, "secret", "GetInfo\n\r", 2000, reply, err),
            ExchangeStatus::kFailed);
  EXPECT_NE(ToStd(err).find("Cannot resolve"), std::string::npos) << ToStd(err);
  EXPECT_EQ(ExchangeRequest("127.0.0.1", 0, "secret", "GetInfo\n\r", 2000, reply, err),
            ExchangeStatus::kFailed);
}

}  // namespace
