#include "net/address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

bool IsMapped(const in6_addr& a) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// RFC 5952 text of 16 address bytes into out (kAddressTextSize bytes).
void FormatV6(const unsigned char* b, char* out) {
  unsigned int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned int>(b[2 * i]) << 8) | b[2 * i + 1];
  int bestStart = -1;
  int bestLen = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  char* p = out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      if (i == 0) *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    p += std::snprintf(p, 6, "%x", groups[i]);
    if (i < 7) *p++ = ':';
  }
  *p = '\0';
}

}  // namespace

IpAddress IpAddress::V4(unsigned int networkOrder) {
  IpAddress a;
  a.family_ = AF_INET;
  std::memcpy(a.bytes_.data(), &networkOrder, 4);
  return a;
}

IpAddress IpAddress::V6(const in6_addr& addr) {
  if (IsMapped(addr)) {
    unsigned int v4 = 0;
    std::memcpy(&v4, addr.s6_addr + 12, 4);
    return V4(v4);
  }
  IpAddress a;
  a.family_ = AF_INET6;
  std::memcpy(a.bytes_.data(), addr.s6_addr, 16);
  return a;
}

IpAddress IpAddress::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return IpAddress();
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    return V4(in.sin_addr.s_addr);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    return V6(in6.sin6_addr);
  }
  return IpAddress();
}

bool IpAddress::ParseLiteral(const char* text, IpAddress& out) {
  if (text == nullptr) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    out = V4(v4.s_addr);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    out = V6(v6);
    return true;
  }
  return false;
}

unsigned int IpAddress::V4() const {
  if (family_ != AF_INET) return 0;
  unsigned int v4 = 0;
  std::memcpy(&v4, bytes_.data(), 4);
  return v4;
}

String IpAddress::Text() const {
  char text[kAddressTextSize] = {};
  if (family_ == AF_INET) {
    inet_ntop(AF_INET, bytes_.data(), text, sizeof text);
  } else if (family_ == AF_INET6) {
    FormatV6(bytes_.data(), text);
  }
  return String(text);
}

socklen_t IpAddress::ToSockaddr(int port, sockaddr_storage& sa) const {
  sa = sockaddr_storage{};
  if (family_ == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in.sin_addr, bytes_.data(), 4);
    std::memcpy(&sa, &in, sizeof in);
    return sizeof in;
  }
  if (family_ == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
    std::memcpy(&sa, &in6, sizeof in6);
    return sizeof in6;
  }
  return 0;
}
