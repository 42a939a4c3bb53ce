// The monitoring server's side of the protocol: building a request packet, decoding a reply
// packet, and one blocking request/reply exchange over TCP with a deadline. The program runs
// Twofish_initialise() once before using any of it.
#pragma once

#include "base/dzstring.h"
#include "base/handles.h"

// A decoded reply.
struct ClientReply {
  String text;  // the whole decrypted reply text, final CR included
  String code;  // its first line: the three-digit result code
  String body;  // everything after the first LF, without the final CR
};

enum class ExchangeStatus {
  kReplyReceived,       // reply bytes arrived (they may still fail to decode)
  kClosedWithoutReply,  // the agent closed the connection without sending anything
  kFailed,              // cannot connect, cannot send, or the deadline passed; see err
};

// A fresh random session key: 32 hexadecimal characters (128 random bits).
String RandomSessionKey();

// The request text: command, LF, each parameter followed by LF, then the CR that ends it.
String ComposeRequestText(const String& command, const TStrList& params);

// Builds the request packet carrying requestText, proven with password and encrypted under
// sessionKey. 0 with err when a field does not fit the frame (a key over 65535 bytes, a packet
// over kMaxPacketLength).
int BuildRequestPacket(const String& password, const String& sessionKey, const String& requestText,
                       String& packet, String& err);

// Decodes a reply packet (4-byte length, then the ciphertext) under sessionKey. 1 with reply
// filled; 0 with err for a short, truncated or over-long packet.
int ParseReplyPacket(const String& packet, const String& sessionKey, ClientReply& reply,
                     String& err);

// One TCP connection to an agent, every step bounded by an absolute deadline.
class ClientConnection {
 public:
  // Sets the deadline to now + timeoutMs and connects. 1 connected; 0 with err when the name
  // does not resolve, the connection is refused or the deadline passes.
  int Connect(const char* host, int port, int timeoutMs, String& err);
  // Moves the deadline to now + timeoutMs for the following steps.
  void ExtendDeadline(int timeoutMs);
  // Sends all bytes: 1 sent; 0 with err when the agent has closed the connection; -1 with err
  // on any other failure or when the deadline passes.
  int SendAll(const String& bytes, String& err);
  // Reads one reply packet: the 4-byte length, then that many bytes, or until the agent closes.
  // kReplyReceived with the bytes read (possibly truncated), kClosedWithoutReply when nothing
  // arrived before the close, kFailed on a receive error or when the deadline passes.
  ExchangeStatus ReadReply(String& packet, String& err);
  void Close() { fd.Reset(); }

  UniqueFd fd;

 private:
  int RemainingMs() const;

  long long deadlineMs = 0;
};

// Sends one request packet (from BuildRequestPacket with sessionKey) on an open connection and
// reads and decodes its reply; the connection stays open. kReplyReceived with reply filled; a
// reply that does not decode gives kFailed with err.
ExchangeStatus SendRequest(ClientConnection& connection, const String& packet,
                           const String& sessionKey, ClientReply& reply, String& err);
// Reads and decodes one more reply on an open connection (the reply that ends an upgrade
// transfer), under the session key of the connection's request.
ExchangeStatus ReceiveReply(ClientConnection& connection, const String& sessionKey,
                            ClientReply& reply, String& err);

// The trailer that follows the executable of an upgrade transfer: its 16-byte MD5 digest,
// enciphered under the session key of the UpgradeCode request.
String UpgradeTrailer(const String& executable, const String& sessionKey);

// Connects, sends one request (random session key) and reads and decodes its reply, all within
// timeoutMs. kReplyReceived with reply filled; a reply that does not decode gives kFailed with
// err.
ExchangeStatus ExchangeRequest(const char* host, int port, const String& password,
                               const String& requestText, int timeoutMs, ClientReply& reply,
                               String& err);
