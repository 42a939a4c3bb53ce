#include "net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace {

in6_addr V6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

TEST(IpAddress, IPv6TextIsTheRecommendedForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A single zero group is written out; the longest run is shortened, the first of equals.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::", "fe80::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:5", "::5"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"::0102:0304", "::102:304"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    IpAddress a = IpAddress::V6(V6(c.in));
    EXPECT_TRUE(a.IsV6());
    EXPECT_EQ(ToStd(a.Text()), c.want);
    IpAddress back;
    ASSERT_TRUE(IpAddress::ParseLiteral(c.want, back));
    EXPECT_EQ(back, a);
  }
}

TEST(IpAddress, MappedPeersAreIPv4Peers) {
  IpAddress mapped = IpAddress::V6(V6("::ffff:10.1.2.3"));
  EXPECT_TRUE(mapped.IsV4());
  EXPECT_EQ(mapped, IpAddress::V4(inet_addr("10.1.2.3")));
  EXPECT_EQ(ToStd(mapped.Text()), "10.1.2.3");

  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = V6("::ffff:127.0.0.1");
  EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&six), sizeof six),
            IpAddress::V4(htonl(INADDR_LOOPBACK)));
  // The IPv4-compatible form is no mapping.
  EXPECT_TRUE(IpAddress::V6(V6("::10.1.2.3")).IsV6());
}

TEST(IpAddress, SocketAddressesOfBothFamiliesRoundTrip) {
  for (const char* text : {"192.0.2.7", "2001:db8::7", "::1"}) {
    SCOPED_TRACE(text);
    IpAddress a;
    ASSERT_TRUE(IpAddress::ParseLiteral(text, a));
    sockaddr_storage sa{};
    socklen_t len = a.ToSockaddr(1055, sa);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len), a);
    const uint16_t port = sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port;
    EXPECT_EQ(ntohs(port), 1055);
    // Too short for its family, or another family: no address.
    EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len - 1).IsSet());
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&unix), sizeof unix).IsSet());
  sockaddr_storage none{};
  EXPECT_EQ(IpAddress().ToSockaddr(1, none), 0u);
  EXPECT_EQ(ToStd(IpAddress().Text()), "");
}

TEST(IpAddress, LiteralsAreStrict) {
  for (const char* text : {"127.1", "010.0.0.1", "[::1]", "::1%lo", "1:2:3:4:5:6:7:8:9", "::g",
                           "localhost", "", " ::1", "10.0.0.1/8"}) {
    SCOPED_TRACE(text);
    IpAddress a = IpAddress::V4(1);
    EXPECT_FALSE(IpAddress::ParseLiteral(text, a));
    EXPECT_EQ(a, IpAddress::V4(1));
  }
  IpAddress a;
  EXPECT_FALSE(IpAddress::ParseLiteral(nullptr, a));
}

}  // namespace
