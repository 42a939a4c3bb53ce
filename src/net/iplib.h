// The agent's thin layer over the sockets of both address families and the system resolver: the
// listening sockets, client connects with an optional time-out, host lookup, address text and
// error texts.
//
// An unsigned int address is a 32-bit IPv4 address in network byte order; IpAddress holds either
// family. Every descriptor opened here is close-on-exec. Failures come back as a result
// code with the reason in a String& owned by the caller; success leaves the text empty.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <vector>

#include "base/dzstring.h"
#include "net/address.h"

// Socket result codes, shared with the probe exchanges.
constexpr int kSockOk = 1;              // success; error text empty
constexpr int kSockTimeout = 0;         // "Timeout"
constexpr int kSockNotResolved = -2;    // the host name gives no address
constexpr int kSockNoSocket = -3;       // socket not created (or not made non-blocking)
constexpr int kSockSendFailed = -4;     // send failed
constexpr int kSockReceiveFailed = -5;  // receive failed
constexpr int kSockConnectFailed = -6;  // connect failed, or the wait for it failed

// Waits at most timeoutMs milliseconds for events on fd, like a select on one descriptor:
// > 0 ready, 0 time-out, -1 failure with errno set. A negative time fails with EINVAL and a
// descriptor that is not open with EBADF, as select does. A signal does not cut the wait
// short: it goes on for the time that remains.
int WaitFd(int fd, short events, int timeoutMs);

// Opens a listening TCP socket (backlog 512, SO_REUSEADDR) bound to host (null: every local
// IPv4 address) and service (a decimal port). host is an IPv4 address or a name that has one,
// else an IPv6 address or a name with IPv6 addresses only. An IPv6 socket takes IPv6 peers
// only, except one bound to "::" with dualStack, which takes the IPv4 peers too (as IPv4-mapped
// addresses). Returns the descriptor, or 0 with err set: the resolver's message (of the IPv4
// lookup), "socket() or bind() error" or "listen() error". On success *addrLen (when addrLen
// is not null) receives the byte length of the bound address.
int TcpListen(const char* host, const char* service, unsigned int* addrLen, String& err,
              bool dualStack = true);
// Same, with the port formatted as "%d".
int TcpListen(const char* host, int port, unsigned int* addrLen, String& err,
              bool dualStack = true);
// The address that TcpListen(host, port) binds; false when host does not resolve.
bool ListenAddressOf(const char* host, int port, IpAddress& out);
// The items of a host setting: addresses or names separated by commas or blanks, an IPv6
// address also in brackets ("[::1]", brackets removed). An empty setting gives one empty item
// (every local IPv4 address).
std::vector<String> ListenHosts(const String& host);

// Waits at most timeoutMs milliseconds for a connection on listenSock and accepts it.
// Returns 1 with the new (close-on-exec) descriptor in sock and the peer's address in peerIp,
// 0 with "Timeout" when nobody came, -3 with the system's message when the wait or the accept
// failed. sock is -1 unless 1 is returned; the caller owns and closes it. listenSock is made
// non-blocking, so a peer that gives up before the accept does not block the caller.
int TcpAccept(int listenSock, int timeoutMs, int& sock, unsigned int& peerIp, String& err);

// Creates a TCP socket and connects it to host (an address of either family or a name, see
// ResolveHost) and port.
// timeoutMs = 0: a blocking connect; otherwise a non-blocking connect that waits at most
// timeoutMs milliseconds (the socket then stays non-blocking). Returns 1, 0 ("Timeout"), -2,
// -3 or -6. sock receives the descriptor as soon as it exists (-1 before) and keeps it
// whatever the result: the caller closes it.
int PerformConnect(int& sock, const char* host, int port, int timeoutMs, String& err);
// PerformConnect, then closes the socket whatever the result; returns the result code.
int TCPConnect(const char* host, int port, int timeoutMs, String& err);

// A client socket owned by one thread; closes its descriptor in Disconnect and the destructor.
class TSyncSocket {
 public:
  // sockType 1: stream (TCP); any other value: datagram (UDP).
  explicit TSyncSocket(int sockType);
  TSyncSocket(const TSyncSocket&) = delete;
  TSyncSocket& operator=(const TSyncSocket&) = delete;
  ~TSyncSocket();

  // TCP: PerformConnect into sock. UDP: resolves host and fixes the destination of later
  // sends (timeoutMs unused). Returns a result code with the text in lastError.
  int Connect(const char* host, int port, int timeoutMs);
  // 0 without a socket; otherwise 1 unless a 5 ms readability wait itself fails. It does not
  // tell whether the peer has closed.
  int Connected();
  void Disconnect();
  // Waits at most timeoutMs for data, then makes one receive of up to 20480 bytes into out
  // (emptied first). Returns the byte count (0 when the peer closed, lastError empty),
  // 0 with "Timeout" when nothing came, -5 with the system's message when the receive failed.
  int ReadString(String& out, int timeoutMs);
  // One send of len bytes. Returns what the send returned (a short count is not retried),
  // 0 when len < 1 (nothing sent), -4 with the system's message on failure. timeoutMs unused.
  int SendBuf(const char* buf, int len, int timeoutMs);
  int SendString(const String& s, int timeoutMs);

  int sock;
  int sockType;
  String lastError;
};

namespace jev {
// The agent's host lookup with the parameters of the platform function of this name (callers
// pass a 2048-byte buf). On success fills *ret (its name, an empty alias list, the address
// type, length and IPv4 addresses all stored in buf), sets *result to ret and *errOut to 0,
// and returns 0. On failure stores an error number through errOut and returns -1.
int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen, hostent** result,
                    int* errOut);
}  // namespace jev

// Dotted addresses convert without the resolver (except 255.255.255.255, which is looked up
// like a name). Returns 1 with *ip set, or -2 with err "Cannot resolve server name to IP
// address" or "Name resolution error: unknown address structure".
int GetHostIP(const char* name, unsigned int* ip, String& err);
// The address of this host's name, or 0 when the name is unknown or does not resolve.
unsigned int GetMyIP();
// The IPv4 address of this host's name where it has one (GetMyIP), else its first IPv6 address;
// the IPv4 address 0 when it has neither.
IpAddress GetMyAddress();
// The address to connect or send to: a dotted address as GetHostIP takes it, an IPv6 literal
// (also in brackets, "[::1]"), a name's first IPv4 address, or, for a name without IPv4
// addresses, its first IPv6 address. 1 with out set, or -2 with err as GetHostIP gives it.
int ResolveHost(const char* name, IpAddress& out, String& err);
// Copies at most size - 1 bytes of the dotted text of ip into dst and always sets byte
// size - 1 to NUL. Returns dst. Callers use a 24-byte buffer.
const char* inet_ntoa_safe(in_addr ip, char* dst, int size);
// The dotted text of ip.
String IP2String(unsigned int ip);
// The system's message for errnum; empty when the system has no text for it.
String GetErrorStr(int errnum);
// True when the peer of the connected socket sock has closed the connection (or its sending
// side) or the connection failed; never waits.
bool PeerHasClosed(int sock);
