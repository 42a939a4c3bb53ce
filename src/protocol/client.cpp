#include "protocol/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "crypto/md5.h"
#include "net/iplib.h"
#include "protocol/jev_const.h"

namespace {

// Replies larger than this are not read; no command produces anything near it.
constexpr long long kMaxReplyLength = 256LL << 20;

long long NowMs() {
  using std::chrono::steady_clock;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

void SetError(String& err, const char* what, int code) {
  err = what;
  if (code != 0) {
    err += ": ";
    err += std::strerror(code);
  }
}

// Waits until fd is ready for events or the time runs out: 1 ready, 0 timed out, -1 error.
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

void AppendLength(String& packet, long long value, int width) {
  for (int i = 0; i < width; ++i) packet.AddChar(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

String RandomSessionKey() {
  unsigned char bytes[16];
  bool filled = false;
  UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (urandom.Get() >= 0) {
    filled = ::read(urandom.Get(), bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
  }
  if (!filled) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  static const char kHex[] = "0123456789abcdef";
  String key;
  for (unsigned char b : bytes) {
    key.AddChar(kHex[b >> 4]);
    key.AddChar(kHex[b & 0x0F]);
  }
  return key;
}

String ComposeRequestText(const String& command, const TStrList& params) {
  String text = command;
  text += '\n';
  for (int i = 0; i < params.Count(); ++i) {
    text += params[i];
    text += '\n';
  }
  text += '\r';
  return text;
}

int BuildRequestPacket(const String& password, const String& sessionKey, const String& requestText,
                       String& packet, String& err) {
  err = "";
  packet = "";
  String proof = EncodePswd(password);
  String keyField = EncodeData(sessionKey, password, 0);
  String requestField = EncodeData(requestText, sessionKey, 0);
  if (keyField.Length() > 0xFFFF) {
    err = "Session key too long";
    return 0;
  }
  long long body = SIZELEN_AUTH + SIZELEN_PSWD + proof.Length() + SIZELEN_KEY + keyField.Length() +
                   SIZELEN_REQUEST + requestField.Length();
  if (body > kMaxPacketLength) {
    err = "Request too long";
    return 0;
  }
  AppendLength(packet, body, 4);
  packet.AddChar(static_cast<char>(kPacketSignature[0]));
  packet.AddChar(static_cast<char>(kPacketSignature[1]));
  AppendLength(packet, proof.Length(), SIZELEN_PSWD);
  packet += proof;
  AppendLength(packet, keyField.Length(), SIZELEN_KEY);
  packet += keyField;
  AppendLength(packet, requestField.Length(), SIZELEN_REQUEST);
  packet += requestField;
  return 1;
}

int ParseReplyPacket(const String& packet, const String& sessionKey, ClientReply& reply,
                     String& err) {
  err = "";
  reply = ClientReply();
  if (packet.Length() < 4) {
    err = "Reply too short";
    return 0;
  }
  long long announced = DecodeLength(packet.Data(), 4);
  if (announced < 0 || packet.Length() - 4 < announced) {
    err = "Reply truncated";
    return 0;
  }
  if (packet.Length() - 4 > announced) {
    err = "Reply longer than announced";
    return 0;
  }
  reply.text = DecodeData(packet.Copy(5, static_cast<int>(announced)), sessionKey);
  int lf = reply.text.Pos('\n');
  if (lf == 0) {
    reply.code = reply.text;
  } else {
    reply.code = reply.text.Copy(1, lf - 1);
    reply.body = reply.text.Copy(lf + 1, reply.text.Length() - lf);
  }
  reply.code.Trim();
  int n = reply.body.Length();
  if (n > 0 && reply.body[n] == '\r') reply.body.SetLength(n - 1);
  return 1;
}

int ClientConnection::Connect(const char* host, int port, int timeoutMs, String& err) {
  err = "";
  Close();
  ExtendDeadline(timeoutMs);
  if (host == nullptr || port <= 0 || port > 65535) {
    err = "Invalid host or port";
    return 0;
  }
  // At least 1 ms: the socket layer reads a time-out of 0 as a blocking connect.
  int sock = -1;
  String reason;
  int rc = PerformConnect(sock, host, port, std::max(RemainingMs(), 1), reason);
  fd.Reset(sock);
  if (rc != kSockOk) {
    err = String("Cannot connect: ") + reason;
    Close();
    return 0;
  }
  // The later steps wait with poll against the deadline, never in a blocking call.
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    SetError(err, "Cannot connect", errno);
    Close();
    return 0;
  }
  return 1;
}

void ClientConnection::ExtendDeadline(int timeoutMs) {
  deadlineMs = NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
}

int ClientConnection::RemainingMs() const {
  long long left = deadlineMs - NowMs();
  return left <= 0 ? 0 : static_cast<int>(left);
}

int ClientConnection::SendAll(const String& bytes, String& err) {
  err = "";
  if (fd.Get() < 0) {
    err = "Not connected";
    return -1;
  }
  int sent = 0;
  while (sent < bytes.Length()) {
    int ready = WaitFor(fd.Get(), POLLOUT, RemainingMs());
    if (ready == 0) {
      err = "Send timed out";
      return -1;
    }
    if (ready < 0) {
      SetError(err, "Send failed", errno);
      return -1;
    }
    ssize_t n = ::send(fd.Get(), bytes.Data() + sent, static_cast<size_t>(bytes.Length() - sent),
                       MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EPIPE || errno == ECONNRESET) {
        err = "Connection closed by the agent";
        return 0;
      }
      SetError(err, "Send failed", errno);
      return -1;
    }
    sent += static_cast<int>(n);
  }
  return 1;
}

ExchangeStatus ClientConnection::ReadReply(String& packet, String& err) {
  err = "";
  packet = "";
  if (fd.Get() < 0) {
    err = "Not connected";
    return ExchangeStatus::kFailed;
  }
  char buffer[16384];
  long long wanted = 4;
  bool lengthKnown = false;
  for (;;) {
    if (!lengthKnown && packet.Length() >= 4) {
      long long announced = DecodeLength(packet.Data(), 4);
      if (announced < 0 || announced > kMaxReplyLength) {
        err = "Invalid reply length";
        return ExchangeStatus::kFailed;
      }
      wanted = announced + 4;
      lengthKnown = true;
    }
    if (lengthKnown && packet.Length() >= wanted) return ExchangeStatus::kReplyReceived;
    int ready = WaitFor(fd.Get(), POLLIN, RemainingMs());
    if (ready == 0) {
      err = "Reply timed out";
      return ExchangeStatus::kFailed;
    }
    if (ready < 0) {
      SetError(err, "Receive failed", errno);
      return ExchangeStatus::kFailed;
    }
    long long room = wanted - packet.Length();
    size_t chunk =
        room > static_cast<long long>(sizeof(buffer)) ? sizeof(buffer) : static_cast<size_t>(room);
    ssize_t n = ::recv(fd.Get(), buffer, chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno != ECONNRESET) {
      SetError(err, "Receive failed", errno);
      return ExchangeStatus::kFailed;
    }
    if (n <= 0) {
      if (packet.Length() > 0) return ExchangeStatus::kReplyReceived;
      err = "Connection closed without a reply";
      return ExchangeStatus::kClosedWithoutReply;
    }
    packet.AddData(buffer, static_cast<int>(n));
  }
}

ExchangeStatus SendRequest(ClientConnection& connection, const String& packet,
                           const String& sessionKey, ClientReply& reply, String& err) {
  reply = ClientReply();
  int sent = connection.SendAll(packet, err);
  if (sent <= 0) return sent == 0 ? ExchangeStatus::kClosedWithoutReply : ExchangeStatus::kFailed;
  return ReceiveReply(connection, sessionKey, reply, err);
}

ExchangeStatus ReceiveReply(ClientConnection& connection, const String& sessionKey,
                            ClientReply& reply, String& err) {
  reply = ClientReply();
  String replyPacket;
  ExchangeStatus status = connection.ReadReply(replyPacket, err);
  if (status != ExchangeStatus::kReplyReceived) return status;
  if (!ParseReplyPacket(replyPacket, sessionKey, reply, err)) return ExchangeStatus::kFailed;
  return ExchangeStatus::kReplyReceived;
}

String UpgradeTrailer(const String& executable, const String& sessionKey) {
  MD5 ctx;
  MD5Open(&ctx);
  MD5Digest(&ctx, executable.Data(), static_cast<unsigned>(executable.Length()));
  unsigned char digest[16];
  MD5Close(&ctx, digest);
  String plain;
  plain.CopyData(reinterpret_cast<const char*>(digest), sizeof(digest));
  return EncodeData(plain, sessionKey, 0);
}

ExchangeStatus ExchangeRequest(const char* host, int port, const String& password,
                               const String& requestText, int timeoutMs, ClientReply& reply,
                               String& err) {
  reply = ClientReply();
  String sessionKey = RandomSessionKey();
  String packet;
  if (!BuildRequestPacket(password, sessionKey, requestText, packet, err)) {
    return ExchangeStatus::kFailed;
  }
  ClientConnection connection;
  if (!connection.Connect(host, port, timeoutMs, err)) return ExchangeStatus::kFailed;
  return SendRequest(connection, packet, sessionKey, reply, err);
}
