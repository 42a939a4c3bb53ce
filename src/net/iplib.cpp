#include "net/iplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kHostBufSize = 2048;
constexpr int kReadBufSize = 20480;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const {
    if (ai) freeaddrinfo(ai);
  }
};
using UniqueAddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The GNU and the XSI forms of strerror_r; whichever the C library declares gets picked.
[[maybe_unused]] const char* ErrorText(const char* gnuResult, const char*) { return gnuResult; }
[[maybe_unused]] const char* ErrorText(int xsiResult, const char* buf) {
  return xsiResult == 0 ? buf : "";
}

int ConnectSocket(int sock, const sockaddr_storage& sa, socklen_t len) {
  return connect(sock, reinterpret_cast<const sockaddr*>(&sa), len);
}

// The first IPv6 address of name from the resolver; false when it has none.
bool LookUpIPv6(const char* name, IpAddress& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  UniqueAddrInfo list(found);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    out = IpAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (out.IsSet()) return true;
  }
  return false;
}

// Maps resolver error codes onto the host-lookup error numbers of netdb.h.
int HostErrorOf(int gaiError) {
  switch (gaiError) {
    case EAI_AGAIN:
      return TRY_AGAIN;
    case EAI_FAIL:
      return NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return NO_DATA;
#endif
    default:
      return HOST_NOT_FOUND;
  }
}

// A decimal service text beyond the port range, which the resolver would silently wrap onto
// another port (65536 becomes "any port").
bool IsPortOutOfRange(const char* service) {
  if (service == nullptr) return false;
  const char* p = service;
  while (*p == ' ' || *p == '\t' || *p == '+') ++p;
  if (*p == '\0') return false;
  long value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (value <= 65535) value = value * 10 + (*p - '0');
  }
  return value > 65535;
}

// The longest listen queue the system allows (net.core.somaxconn), so that bursts of connections
// wait in the queue instead of being dropped and retried by the peers. SOMAXCONN when the value
// cannot be read.
int ListenBacklog() {
  int backlog = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(f, "%d", &backlog) != 1) backlog = 0;
    std::fclose(f);
  }
  return backlog > 0 ? backlog : SOMAXCONN;
}

// Resolves host and service for binding: as IPv4 first, as today; a host that gives no IPv4
// address (an IPv6 literal, a name with IPv6 addresses only) as IPv6. The resolver's error code
// of the IPv4 lookup when neither gives an address.
int ResolvePassive(const char* host, const char* service, UniqueAddrInfo& list) {
  if (IsPortOutOfRange(service)) return EAI_SERVICE;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0 && rc != EAI_SERVICE && host != nullptr) {
    hints.ai_family = AF_INET6;
    addrinfo* six = nullptr;
    if (getaddrinfo(host, service, &hints, &six) == 0) {
      rc = 0;
      found = six;
    }
  }
  list.reset(found);
  return rc;
}

bool IsAnyV6(const addrinfo* ai) {
  if (ai->ai_family != AF_INET6 || ai->ai_addrlen < sizeof(sockaddr_in6)) return false;
  sockaddr_in6 six{};
  std::memcpy(&six, ai->ai_addr, sizeof six);
  return IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr);
}

bool IsListSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int WaitFd(int fd, short events, int timeoutMs) {
  if (timeoutMs < 0) {
    errno = EINVAL;
    return -1;
  }
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int waitMs = timeoutMs;
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, waitMs);
    if (rc > 0 && (p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    if (rc >= 0 || errno != EINTR) return rc;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    waitMs = left > 0 ? static_cast<int>(left) : 0;
  }
}

namespace {

// "address:port" of a listening address.
String ListenAddressText(const addrinfo* ai) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ai->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (ai->ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  char out[INET6_ADDRSTRLEN + 16];
  std::snprintf(out, sizeof out, ai->ai_family == AF_INET6 ? "[%s]:%d" : "%s:%d", text, port);
  return String(out);
}

}  // namespace

int TcpListen(const char* host, const char* service, unsigned int* addrLen, String& err,
              bool dualStack) {
  err = "";
  UniqueAddrInfo list;
  int rc = ResolvePassive(host, service, list);
  if (rc != 0) {
    err = gai_strerror(rc);
    return 0;
  }

  int sock = -1;
  const addrinfo* bound = nullptr;
  // The step that failed last, its address and the system's reason, after the fixed text.
  String why;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      why = String(": socket ") + ListenAddressText(ai) + ": " + GetErrorStr(errno);
      continue;
    }
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      // Set either way: the system's default (net.ipv6.bindv6only) must not decide.
      int v6only = dualStack && IsAnyV6(ai) ? 0 : 1;
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
      bound = ai;
      break;
    }
    why = String(": bind ") + ListenAddressText(ai) + ": " + GetErrorStr(errno);
    close(sock);
    sock = -1;
  }
  if (bound == nullptr) {
    err = String("socket() or bind() error") + why;
    return 0;
  }
  if (listen(sock, ListenBacklog()) != 0) {
    why = String(": listen ") + ListenAddressText(bound) + ": " + GetErrorStr(errno);
    close(sock);
    err = String("listen() error") + why;
    return 0;
  }
  if (addrLen != nullptr) *addrLen = static_cast<unsigned int>(bound->ai_addrlen);
  return sock;
}

int TcpListen(const char* host, int port, unsigned int* addrLen, String& err, bool dualStack) {
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  return TcpListen(host, service, addrLen, err, dualStack);
}

bool ListenAddressOf(const char* host, int port, IpAddress& out) {
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  UniqueAddrInfo list;
  if (ResolvePassive(host, service, list) != 0 || !list) return false;
  out = IpAddress::FromSockaddr(list->ai_addr, list->ai_addrlen);
  return out.IsSet();
}

std::vector<String> ListenHosts(const String& host) {
  std::vector<String> hosts;
  const char* text = host.Data() != nullptr ? host.Data() : "";
  const int len = static_cast<int>(std::strlen(text)) < host.Length()
                      ? static_cast<int>(std::strlen(text))
                      : host.Length();
  for (int i = 0; i < len;) {
    while (i < len && IsListSeparator(text[i])) ++i;
    int end = i;
    while (end < len && !IsListSeparator(text[end])) ++end;
    if (end > i) {
      int from = i;
      int to = end;
      // [2001:db8::1] stands for 2001:db8::1, as in a URL.
      if (to - from > 2 && text[from] == '[' && text[to - 1] == ']') {
        ++from;
        --to;
      }
      String item;
      item.CopyData(text + from, to - from);
      hosts.push_back(item);
    }
    i = end;
  }
  if (hosts.empty()) hosts.emplace_back("");
  return hosts;
}

int TcpAccept(int listenSock, int timeoutMs, int& sock, unsigned int& peerIp, String& err) {
  err = "";
  sock = -1;
  peerIp = 0;
  int ready = WaitFd(listenSock, POLLIN, timeoutMs);
  if (ready == 0) {
    err = "Timeout";
    return kSockTimeout;
  }
  if (ready < 0) {
    err = GetErrorStr(errno);
    return kSockNoSocket;
  }
  // A peer that gave up between the wait and the accept must not leave the caller blocked.
  int flags = fcntl(listenSock, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(listenSock, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(listenSock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      err = "Timeout";
      return kSockTimeout;
    }
    err = GetErrorStr(errno);
    return kSockNoSocket;
  }
  sock = fd;
  peerIp = peer.sin_addr.s_addr;
  return kSockOk;
}

int PerformConnect(int& sock, const char* host, int port, int timeoutMs, String& err) {
  err = "";
  sock = -1;
  IpAddress addr;
  int rc = ResolveHost(host, addr, err);
  if (rc != kSockOk) return rc;
  sockaddr_storage sa{};
  const socklen_t saLen = addr.ToSockaddr(port, sa);

  sock = socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    err = GetErrorStr(errno);
    return kSockNoSocket;
  }
  if (timeoutMs == 0) {
    if (ConnectSocket(sock, sa, saLen) == 0) return kSockOk;
    err = GetErrorStr(errno);
    return kSockConnectFailed;
  }

  int one = 1;
  if (ioctl(sock, FIONBIO, &one) != 0) {
    err = String("ioctl error - ") + GetErrorStr(errno);
    return kSockNoSocket;
  }
  if (ConnectSocket(sock, sa, saLen) != 0 && errno != EINPROGRESS && errno != EALREADY &&
      errno != EISCONN) {
    err = GetErrorStr(errno);
    return kSockConnectFailed;
  }
  int ready = WaitFd(sock, POLLOUT, timeoutMs);
  if (ready == 0) {
    err = "Timeout";
    return kSockTimeout;
  }
  if (ready < 0) {
    err = GetErrorStr(errno);
    return kSockConnectFailed;
  }
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
    err = GetErrorStr(errno);
    return kSockConnectFailed;
  }
  if (pending == 0 && len == 4) return kSockOk;
  err = GetErrorStr(pending);
  return kSockConnectFailed;
}

int TCPConnect(const char* host, int port, int timeoutMs, String& err) {
  int sock = -1;
  int rc = PerformConnect(sock, host, port, timeoutMs, err);
  if (sock != -1) close(sock);
  return rc;
}

TSyncSocket::TSyncSocket(int sockType_) : sock(-1), sockType(sockType_) {}

TSyncSocket::~TSyncSocket() { Disconnect(); }

int TSyncSocket::Connect(const char* host, int port, int timeoutMs) {
  // A second Connect replaces the connection instead of leaking the first descriptor.
  if (sock != -1) {
    close(sock);
    sock = -1;
  }
  if (sockType == 1) return PerformConnect(sock, host, port, timeoutMs, lastError);

  lastError = "";
  IpAddress addr;
  int rc = ResolveHost(host, addr, lastError);
  if (rc != kSockOk) return rc;
  sockaddr_storage sa{};
  const socklen_t saLen = addr.ToSockaddr(port, sa);
  sock = socket(addr.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    lastError = GetErrorStr(errno);
    return kSockNoSocket;
  }
  if (ConnectSocket(sock, sa, saLen) != 0) {
    lastError = GetErrorStr(errno);
    return kSockConnectFailed;
  }
  return kSockOk;
}

int TSyncSocket::Connected() {
  if (sock == -1) return 0;
  return WaitFd(sock, POLLIN, 5) < 0 ? 0 : 1;
}

void TSyncSocket::Disconnect() {
  lastError = "";
  if (sock != -1) {
    close(sock);
    sock = -1;
  }
}

int TSyncSocket::ReadString(String& out, int timeoutMs) {
  lastError = "";
  out = "";
  if (WaitFd(sock, POLLIN, timeoutMs) == 1) {
    auto buf = std::make_unique<char[]>(kReadBufSize);
    ssize_t n = recv(sock, buf.get(), kReadBufSize, 0);
    if (n != -1) {
      out.AddData(buf.get(), static_cast<int>(n));
      return static_cast<int>(n);
    }
    if (errno != ETIMEDOUT) {
      lastError = GetErrorStr(errno);
      return kSockReceiveFailed;
    }
  }
  lastError = "Timeout";
  return kSockTimeout;
}

int TSyncSocket::SendBuf(const char* buf, int len, int) {
  lastError = "";
  if (len < 1) return 0;
  // MSG_NOSIGNAL: a closed peer gives an error result even where SIGPIPE is not ignored.
  ssize_t n = send(sock, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n == -1) {
    lastError = GetErrorStr(errno);
    return kSockSendFailed;
  }
  return static_cast<int>(n);
}

int TSyncSocket::SendString(const String& s, int timeoutMs) {
  return SendBuf(s.Data(), s.Length(), timeoutMs);
}

namespace jev {

int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen, hostent** result,
                    int* errOut) {
  if (result != nullptr) *result = nullptr;
  auto fail = [errOut](int e) {
    if (errOut != nullptr) *errOut = e;
    return -1;
  };
  if (name == nullptr || ret == nullptr || buf == nullptr) return fail(HOST_NOT_FOUND);

  // The resolver used here is reentrant, so the lookup takes no lock: a slow name server then
  // holds up only the thread that asked.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  UniqueAddrInfo list(found);
  if (rc != 0) return fail(HostErrorOf(rc));

  int count = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) ++count;
  }
  if (count == 0) return fail(NO_DATA);

  // buf layout: alias list (one null), address list (count + 1), addresses, name.
  uintptr_t base = reinterpret_cast<uintptr_t>(buf);
  size_t pad = (alignof(char*) - base % alignof(char*)) % alignof(char*);
  const char* canon = list->ai_canonname != nullptr ? list->ai_canonname : name;
  size_t nameLen = std::strlen(canon) + 1;
  size_t need = pad + sizeof(char*) * (static_cast<size_t>(count) + 2) +
                4 * static_cast<size_t>(count) + nameLen;
  if (need > buflen) return fail(NO_RECOVERY);

  char** aliases = reinterpret_cast<char**>(buf + pad);
  char** addrs = aliases + 1;
  char* addrBytes = reinterpret_cast<char*>(addrs + count + 1);
  char* nameCopy = addrBytes + 4 * count;
  aliases[0] = nullptr;
  int i = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, ai->ai_addr, sizeof sa);
    std::memcpy(addrBytes + 4 * i, &sa.sin_addr.s_addr, 4);
    addrs[i] = addrBytes + 4 * i;
    ++i;
  }
  addrs[count] = nullptr;
  std::memcpy(nameCopy, canon, nameLen);

  ret->h_name = nameCopy;
  ret->h_aliases = aliases;
  ret->h_addrtype = AF_INET;
  ret->h_length = 4;
  ret->h_addr_list = addrs;
  if (result != nullptr) *result = ret;
  if (errOut != nullptr) *errOut = 0;
  return 0;
}

}  // namespace jev

int GetHostIP(const char* name, unsigned int* ip, String& err) {
  err = "";
  if (name == nullptr) {
    err = "Cannot resolve server name to IP address";
    return kSockNotResolved;
  }
  in_addr_t addr = inet_addr(name);
  if (ip != nullptr) *ip = addr;
  if (addr != INADDR_NONE) return kSockOk;
  hostent he{};
  hostent* result = nullptr;
  char buf[kHostBufSize];
  int herr = 0;
  if (jev::gethostbyname_r(name, &he, buf, sizeof buf, &result, &herr) != 0 || result == nullptr) {
    err = "Cannot resolve server name to IP address";
    return kSockNotResolved;
  }
  if (result->h_length != 4 || result->h_addr_list[0] == nullptr) {
    err = "Name resolution error: unknown address structure";
    return kSockNotResolved;
  }
  std::memcpy(&addr, result->h_addr_list[0], 4);
  if (ip != nullptr) *ip = addr;
  return kSockOk;
}

int ResolveHost(const char* name, IpAddress& out, String& err) {
  err = "";
  if (name == nullptr) {
    err = "Cannot resolve server name to IP address";
    return kSockNotResolved;
  }
  in_addr_t v4 = inet_addr(name);
  if (v4 != INADDR_NONE) {
    out = IpAddress::V4(v4);
    return kSockOk;
  }
  std::string literal(name);
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    out = IpAddress::V6(v6);
    return kSockOk;
  }
  unsigned int ip = 0;
  String v4Err;
  int rc = GetHostIP(name, &ip, v4Err);
  if (rc == kSockOk) {
    out = IpAddress::V4(ip);
    return kSockOk;
  }
  if (LookUpIPv6(name, out)) return kSockOk;
  err = v4Err;
  return rc;
}

unsigned int GetMyIP() {
  char name[254];
  if (gethostname(name, sizeof name) != 0) return 0;
  name[sizeof name - 1] = '\0';
  unsigned int ip = 0;
  String err;
  if (GetHostIP(name, &ip, err) != kSockOk) return 0;
  return ip;
}

IpAddress GetMyAddress() {
  const unsigned int v4 = GetMyIP();
  if (v4 != 0) return IpAddress::V4(v4);
  char name[254];
  if (gethostname(name, sizeof name) != 0) return IpAddress::V4(0);
  name[sizeof name - 1] = '\0';
  IpAddress v6;
  return LookUpIPv6(name, v6) ? v6 : IpAddress::V4(0);
}

const char* inet_ntoa_safe(in_addr ip, char* dst, int size) {
  if (dst == nullptr || size < 1) return dst;
  // inet_ntop writes only to the buffer it is given, so no lock is needed.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ip, text, sizeof text);
  size_t len = std::strlen(text);
  size_t room = static_cast<size_t>(size) - 1;
  if (len > room) len = room;
  std::memcpy(dst, text, len);
  dst[len] = '\0';
  dst[size - 1] = '\0';
  return dst;
}

String IP2String(unsigned int ip) {
  in_addr a{};
  a.s_addr = ip;
  char buf[24];
  return String(inet_ntoa_safe(a, buf, sizeof buf));
}

String GetErrorStr(int errnum) {
  char buf[1024] = {};
  const char* text = ErrorText(strerror_r(errnum, buf, sizeof buf), buf);
  return String(text != nullptr ? text : "");
}

bool PeerHasClosed(int sock) {
  pollfd pfd{sock, POLLRDHUP, 0};
  if (::poll(&pfd, 1, 0) != 1) return false;
  return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
