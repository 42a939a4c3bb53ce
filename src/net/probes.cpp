#include "net/probes.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "base/handles.h"
#include "net/iplib.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now to deadline, rounded up so that a wait never ends before it; 0 once
// the deadline has passed.
int MsUntil(Clock::time_point deadline) {
  long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Outcome of a receive that failed: a time-out of the socket itself counts as "Timeout".
int ReceiveFailure(int errnum, String& err) {
  if (errnum == ETIMEDOUT) {
    err = "Timeout";
    return kSockTimeout;
  }
  err = GetErrorStr(errnum);
  return kSockReceiveFailed;
}

}  // namespace

int SendReceiveTCPPacket(const char* host, int port, int timeoutMs, const void* sendBuf,
                         void* recvBuf, int sendLen, int recvSize, String& err) {
  int fd = -1;
  int rc = PerformConnect(fd, host, port, timeoutMs, err);
  UniqueFd sock(fd);
  if (rc != kSockOk) return rc;

  if (sendLen > 0 && send(sock.Get(), sendBuf, static_cast<size_t>(sendLen), MSG_NOSIGNAL) == -1) {
    err = GetErrorStr(errno);
    return kSockSendFailed;
  }
  if (recvSize <= 0) return kSockOk;

  if (WaitFd(sock.Get(), POLLIN, timeoutMs) != 1) {
    err = "Timeout";
    return kSockTimeout;
  }
  ssize_t n = recv(sock.Get(), recvBuf, static_cast<size_t>(recvSize), 0);
  if (n == -1) return ReceiveFailure(errno, err);
  return static_cast<int>(n);
}

int SendReceiveUDPPacket(const char* host, int port, int timeoutSec, const void* sendBuf,
                         void* recvBuf, int sendLen, int recvSize, String& err) {
  err = "";
  IpAddress probed;
  int rc = ResolveHost(host, probed, err);
  if (rc != kSockOk) return rc;
  sockaddr_storage to{};
  const socklen_t toLen = probed.ToSockaddr(port, to);

  UniqueFd sock(socket(probed.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0) {
    err = GetErrorStr(errno);
    return kSockNoSocket;
  }

  int result = 0;
  if (sendLen > 0) {
    ssize_t sent = sendto(sock.Get(), sendBuf, static_cast<size_t>(sendLen), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), toLen);
    if (sent == -1) {
      err = GetErrorStr(errno);
      return kSockSendFailed;
    }
    result = static_cast<int>(sent);
  }
  if (recvSize <= 0) return result;

  // A negative time-out is no wait at all and ends as a time-out, like a select refusing it.
  if (timeoutSec < 0) {
    err = "Timeout";
    return kSockTimeout;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSec);
  for (;;) {
    if (WaitFd(sock.Get(), POLLIN, MsUntil(deadline)) != 1) {
      err = "Timeout";
      return kSockTimeout;
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(sock.Get(), recvBuf, static_cast<size_t>(recvSize), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == -1) return ReceiveFailure(errno, err);
    // Anyone may send to the probe's port: only the probed host's answer counts, or a
    // datagram from elsewhere could make a dead service look alive.
    if (IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLen) == probed) {
      return static_cast<int>(n);
    }
    if (Clock::now() >= deadline) {
      err = "Timeout";
      return kSockTimeout;
    }
  }
}
