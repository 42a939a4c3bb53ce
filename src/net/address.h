// IpAddress: one IPv4 or IPv6 address as it travels from the listener to the filters and the
// logs, and from the resolver to the probes, so that no layer assumes 32 bits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "base/dzstring.h"

class IpAddress {
 public:
  // No address (the family is AF_UNSPEC).
  constexpr IpAddress() = default;
  // An IPv4 address in network byte order.
  static IpAddress V4(unsigned int networkOrder);
  // An IPv6 address; an IPv4-mapped one (::ffff:a.b.c.d) is held as the IPv4 address it maps,
  // so such a peer is judged and shown exactly as an IPv4 peer.
  static IpAddress V6(const in6_addr& addr);
  // The address of an AF_INET or AF_INET6 socket address; no address for any other family or a
  // length too short for its family.
  static IpAddress FromSockaddr(const sockaddr* sa, socklen_t len);

  // A strict literal: a dotted quad (four decimal parts) or IPv6 text, without brackets, port or
  // zone. false (out unchanged) for anything else.
  static bool ParseLiteral(const char* text, IpAddress& out);

  int Family() const { return family_; }
  bool IsSet() const { return family_ != AF_UNSPEC; }
  bool IsV4() const { return family_ == AF_INET; }
  bool IsV6() const { return family_ == AF_INET6; }
  // The IPv4 address in network byte order; 0 unless IsV4.
  unsigned int V4() const;
  // The address bytes in network order: 4 for IPv4, 16 for IPv6, 0 without an address.
  const unsigned char* Bytes() const { return bytes_.data(); }
  int Size() const { return family_ == AF_INET ? 4 : family_ == AF_INET6 ? 16 : 0; }

  // Dotted text for IPv4, RFC 5952 text for IPv6 (lower case, no leading zeros, the longest run
  // of two or more zero groups, the first of equals, written "::"); empty without an address.
  String Text() const;
  // Fills sa with this address and port for a connect, bind or sendto; returns the length to
  // pass with it, 0 without an address.
  socklen_t ToSockaddr(int port, sockaddr_storage& sa) const;

  bool operator==(const IpAddress& other) const = default;

 private:
  int family_ = AF_UNSPEC;
  std::array<unsigned char, 16> bytes_{};
};

// The longest text IpAddress::Text gives, with its NUL.
inline constexpr int kAddressTextSize = 46;
