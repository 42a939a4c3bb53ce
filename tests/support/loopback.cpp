#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

UniqueFd BoundLoopbackSocket(int type, int& port, const char* addr) {
  port = 0;
  const bool six = std::strchr(addr, ':') != nullptr;
  UniqueFd fd(::socket(six ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return fd;
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (six) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &in6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &in->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd.Get(), 16) != 0) ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return UniqueFd();
  }
  // The port lies at the same place in the addresses of both families.
  port = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  return fd;
}

bool HasIPv6Loopback() {
  int port = 0;
  return BoundLoopbackSocket(SOCK_DGRAM, port, "::1").Get() >= 0;
}

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

std::vector<Arrival> Collect(int fd, int count, int ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(ms);
  std::vector<Arrival> got;
  while (static_cast<int>(got.size()) < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, static_cast<int>(left.count()))) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::chrono::duration<double> at = Clock::now() - start;
    got.push_back({std::string(buf, static_cast<size_t>(n)), at.count()});
  }
  return got;
}
