#include "net/ipfilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

unsigned int Host(const char* dotted) { return ntohl(inet_addr(dotted)); }

TEST(IPFilter, ListCharactersAreDigitsCommaMinusAndDot) {
  for (char c : std::string("0123456789,-.")) EXPECT_EQ(islistsetchar(c), 1) << c;
  for (char c : std::string(" \t\r\naz/:;+")) EXPECT_EQ(islistsetchar(c), 0) << c;
  EXPECT_EQ(islistsetchar('\0'), 0);
}

TEST(IPFilter, GetItemTakesOneItemAndItsSeparator) {
  struct Case {
    const char* list;
    const char* from;  // nullptr: from is 0
    const char* to;    // nullptr: to is 0
    const char* rest;
    const char* err;
  };
  const Case kCases[] = {
      {"10.0.0.1,10.0.0.2", "10.0.0.1", nullptr, "10.0.0.2", ""},
      {"10.0.0.9-10.0.0.3,1.2.3.4", "10.0.0.9", "10.0.0.3", "1.2.3.4", ""},
      {",,.10.0.0.1", "10.0.0.1", nullptr, "", ""},
      {"10.0.0.1-", "10.0.0.1", nullptr, "", ""},
      {"10.0.0.1-,5.5.5.5", "10.0.0.1", nullptr, "5.5.5.5", "Invalid IP address () specified"},
      {"10.0.0.1-10.0.0.999,5.5.5.5", "10.0.0.1", nullptr, "5.5.5.5",
       "Invalid IP address (10.0.0.999) specified"},
      {"10.0.0.300,10.0.0.2", nullptr, nullptr, "10.0.0.300,10.0.0.2",
       "Invalid IP address (10.0.0.300) specified"},
      {"255.255.255.255", nullptr, nullptr, "255.255.255.255",
       "Invalid IP address (255.255.255.255) specified"},
      {",-.,", nullptr, nullptr, ",-.,", ""},
      {"", nullptr, nullptr, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    String list(c.list);
    unsigned int from = 7;
    unsigned int to = 7;
    String err;
    getitem(list, from, to, err);
    EXPECT_EQ(from, c.from ? Host(c.from) : 0u);
    EXPECT_EQ(to, c.to ? Host(c.to) : 0u);
    EXPECT_EQ(ToStd(list), c.rest);
    EXPECT_EQ(ToStd(err), c.err);
  }
}

TEST(IPFilter, GetItemNeverClearsAnEarlierError) {
  String list("10.0.0.1");
  String err("earlier");
  unsigned int from = 0;
  unsigned int to = 0;
  getitem(list, from, to, err);
  EXPECT_EQ(ToStd(err), "earlier");
}

TEST(IPFilter, IPAllowedMatchesItemsLeftToRight) {
  struct Case {
    const char* list;
    const char* ip;
    int want;
    const char* err;
  };
  const Case kCases[] = {
      {"127.0.0.1", "127.0.0.1", 1, ""},
      {"127.0.0.1", "127.0.0.2", 0, ""},
      {"", "127.0.0.1", 0, ""},
      {"10.0.0.20-10.0.0.10", "10.0.0.10", 1, ""},
      {"10.0.0.20-10.0.0.10", "10.0.0.15", 1, ""},
      {"10.0.0.20-10.0.0.10", "10.0.0.20", 1, ""},
      {"10.0.0.20-10.0.0.10", "10.0.0.21", 0, ""},
      {"10.0.0.10-10.0.0.20", "10.0.0.9", 0, ""},
      {"10.0.0.1,192.168.1.10-192.168.1.20", "192.168.1.11", 1, ""},
      {"10.0.0.1, 10.0.0.2", "10.0.0.1", 1, "Illegal character ( ) specified"},
      {"10.0.0.1, 10.0.0.2", "10.0.0.2", 1, "Illegal character ( ) specified"},
      {"10.0.0.300,10.0.0.2", "10.0.0.2", 0, "Invalid IP address (10.0.0.300) specified"},
      {"10.0.0.1-abc", "10.0.0.1", 1, "Illegal character (a) specified"},
      {"10.0.0.1-abc", "10.0.0.2", 0, "Illegal character (a) specified"},
      {"0.0.0.0,10.0.0.1", "10.0.0.1", 0, ""},
      {"10.0.0.1-", "10.0.0.1", 1, ""},
      {"10.0.0.1-", "10.0.0.2", 0, ""},
      // An invalid second address leaves a single-address item; the scan goes on after it.
      {"10.0.0.1-10.0.0.999,10.0.0.5", "10.0.0.5", 1, "Invalid IP address (10.0.0.999) specified"},
      {"10.0.0.1-10.0.0.999,10.0.0.5", "10.0.0.3", 0, "Invalid IP address (10.0.0.999) specified"},
      // The first defect is reported, an invalid address before an illegal character.
      {"10.0.0.1-1.2.3.999,x,10.0.0.300", "10.0.0.7", 0,
       "Invalid IP address (1.2.3.999) specified"},
      // Ranges compare numerically across octets.
      {"10.0.0.250-10.0.1.5", "10.0.1.0", 1, ""},
      {"10.0.0.250-10.0.1.5", "10.0.2.0", 0, ""},
      {"\r\n127.0.0.1\r\n", "127.0.0.1", 1, "Illegal character (\r) specified"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.ip);
    String err("stale");
    EXPECT_EQ(IPAllowed(inet_addr(c.ip), String(c.list), err), c.want);
    EXPECT_EQ(ToStd(err), c.err);
    String textErr("stale");
    EXPECT_EQ(IPAllowed(c.ip, String(c.list), textErr), c.want);
    EXPECT_EQ(ToStd(textErr), c.err);
  }
}

TEST(IPFilter, IPAllowedWithTextThatIsNoAddressLeavesErrUntouched) {
  for (const char* ip : {"not an address", "", "255.255.255.255"}) {
    SCOPED_TRACE(ip);
    String err("untouched");
    EXPECT_EQ(IPAllowed(ip, String("10.0.0.1,x"), err), 0);
    EXPECT_EQ(ToStd(err), "untouched");
  }
  String err("untouched");
  EXPECT_EQ(IPAllowed(static_cast<const char*>(nullptr), String("10.0.0.1"), err), 0);
  EXPECT_EQ(ToStd(err), "untouched");
}

TEST(IPFilter, AcceptCheckComparesWholeEntries) {
  const String filter("\r\n10.0.0.15\r\n192.168.1.1\r\n");
  struct Case {
    int active;
    const char* peer;
    int want;
  };
  const Case kCases[] = {
      {1, "10.0.0.15", 1}, {1, "10.0.0.1", 0},     {1, "10.0.0.2", 0}, {1, "192.168.1.1", 1},
      {1, "0.0.0.15", 0},  {1, "192.168.1.10", 0}, {0, "10.0.0.1", 1}, {0, "10.0.0.2", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.peer) + (c.active ? " on" : " off"));
    EXPECT_EQ(PeerPassesFilter(c.active, filter, c.peer), c.want);
    EXPECT_EQ(PeerPassesFilter(c.active, filter, static_cast<unsigned int>(inet_addr(c.peer))),
              c.want);
  }
  EXPECT_EQ(PeerPassesFilter(1, String(""), "10.0.0.15"), 0);
  EXPECT_EQ(PeerPassesFilter(1, filter, ""), 0);
}

IpAddress Peer(const char* text) {
  IpAddress a;
  EXPECT_TRUE(IpAddress::ParseLiteral(text, a)) << text;
  return a;
}

TEST(IPFilter, IPv6AndPrefixItemsBesideIPv4Items) {
  struct Case {
    const char* list;
    const char* peer;
    int want;
    const char* err;
  };
  const Case kCases[] = {
      {"2001:db8::1", "2001:db8::1", 1, ""},
      {"2001:db8::1", "2001:db8::2", 0, ""},
      // Compared by value, not by text.
      {"2001:DB8:0::0001", "2001:db8::1", 1, ""},
      {"2001:db8::9-2001:db8::1", "2001:db8::5", 1, ""},
      {"2001:db8::1-2001:db8::9", "2001:db8::9", 1, ""},
      {"2001:db8::1-2001:db8::9", "2001:db8::a", 0, ""},
      {"2001:db8::/32", "2001:db8:ffff::1", 1, ""},
      {"2001:db8::/32", "2001:db9::", 0, ""},
      {"2001:db8::/127", "2001:db8::1", 1, ""},
      {"2001:db8::/127", "2001:db8::2", 0, ""},
      {"10.0.0.0/8", "10.255.0.1", 1, ""},
      {"10.0.0.0/8", "11.0.0.0", 0, ""},
      {"10.1.2.3/8", "10.9.9.9", 1, ""},
      {"192.0.2.1/32", "192.0.2.1", 1, ""},
      {"192.0.2.1/32", "192.0.2.2", 0, ""},
      {"0.0.0.0/0", "192.0.2.1", 1, ""},
      {"::/0", "2001:db8::1", 1, ""},
      // IPv4 peers, mapped ones included, are judged by the IPv4 items only.
      {"::/0", "192.0.2.1", 0, ""},
      {"::/0", "::ffff:192.0.2.1", 0, ""},
      {"192.0.2.0/24", "::ffff:192.0.2.9", 1, ""},
      {"192.0.2.1-192.0.2.5", "::ffff:192.0.2.3", 1, ""},
      {"::ffff:10.0.0.1", "10.0.0.1", 1, ""},
      {"::ffff:10.0.0.0/120", "10.0.0.77", 1, ""},
      {"::ffff:10.0.0.0/120", "10.0.1.77", 0, ""},
      {"10.0.0.1,0.0.0.0/0", "2001:db8::1", 0, ""},
      {"127.0.0.1,::1", "::1", 1, ""},
      {"127.0.0.1,::1", "127.0.0.1", 1, ""},
      {"::1,10.0.0.7", "10.0.0.7", 1, ""},
      // IPv4 items around a wide one keep every rule of theirs, blanks and ranges included.
      {"10.0.0.1-10.0.0.5, 2001:db8::/32, 192.168.1.1", "192.168.1.1", 1,
       "Illegal character ( ) specified"},
      {"10.0.0.1-10.0.0.5, 2001:db8::/32, 192.168.1.1", "10.0.0.3", 1,
       "Illegal character ( ) specified"},
      {" ::1 ", "::1", 1, "Illegal character ( ) specified"},
      // An item that cannot be read ends the scan, as an invalid IPv4 address does.
      {"2001:db8::1::2,10.0.0.1", "10.0.0.1", 0, "Invalid IP address (2001:db8::1::2) specified"},
      {"10.0.0.0/33,10.0.0.1", "10.0.0.1", 0, "Invalid IP address (10.0.0.0/33) specified"},
      {"::/129,::1", "::1", 0, "Invalid IP address (::/129) specified"},
      {"10.0.0.0/,::1", "::1", 0, "Invalid IP address (10.0.0.0/) specified"},
      {"127.1/8,::1", "::1", 0, "Invalid IP address (127.1/8) specified"},
      {"fe80::1%eth0,::1", "::1", 0, "Invalid IP address (fe80::1%eth0) specified"},
      {"10.0.0.1-2001:db8::1,::1", "::1", 0, "Invalid IP address (10.0.0.1-2001:db8::1) specified"},
      {"10.0.0.300,::1", "::1", 0, "Invalid IP address (10.0.0.300) specified"},
      // Items after the match are not read.
      {"::1,10.0.0.300", "::1", 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
    String err("stale");
    EXPECT_EQ(IPAllowed(Peer(c.peer), String(c.list), err), c.want);
    EXPECT_EQ(ToStd(err), c.err);
    String textErr("stale");
    EXPECT_EQ(IPAllowed(c.peer, String(c.list), textErr), c.want);
    EXPECT_EQ(ToStd(textErr), c.err);
  }
}

TEST(IPFilter, AcceptCheckReadsIPv6AndPrefixEntries) {
  const String filter(
      "\r\n10.0.0.15\r\n2001:db8::/32\r\n192.168.0.0/16\r\n::1\r\nfd00::1-fd00::9\r\n"
      "10.1.1.1-10.1.1.9\r\nfe80::1 x\r\n");
  struct Case {
    const char* peer;
    int want;
  };
  const Case kCases[] = {
      {"10.0.0.15", 1},
      {"192.168.3.4", 1},
      {"::ffff:192.168.3.4", 1},
      {"2001:db8::77", 1},
      {"::1", 1},
      {"0:0::1", 1},
      {"fd00::5", 1},
      {"fd00::a", 0},
      {"2001:db9::1", 0},
      {"10.0.0.1", 0},
      {"::ffff:10.0.0.1", 0},
      // An IPv4 range is no filter entry: it is compared as text, as it always was.
      {"10.1.1.5", 0},
      // An entry that cannot be read admits nobody.
      {"fe80::1", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(PeerPassesFilter(1, filter, Peer(c.peer)), c.want);
    EXPECT_EQ(PeerPassesFilter(1, filter, c.peer), c.want);
    EXPECT_EQ(PeerPassesFilter(0, filter, Peer(c.peer)), 1);
  }
  EXPECT_EQ(PeerPassesFilter(1, filter, IpAddress()), 0);
}

}  // namespace
