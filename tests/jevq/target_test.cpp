#include "jevq/target.h"

#include <gtest/gtest.h>

TEST(Target, SplitsHostAndPortOrRefusesWithTheCause) {
  struct Case {
    const char* text;
    int defaultPort;
    bool allowEmptyHost;
    const char* host;  // nullptr: refused
    int port;
    const char* err;
  };
  const Case kCases[] = {
      {"agent1.example.org:1056", 1055, false, "agent1.example.org", 1056, ""},
      {"10.0.0.7", 1055, false, "10.0.0.7", 1055, ""},
      {"127.0.0.1:65535", 0, false, "127.0.0.1", 65535, ""},
      {":9155", 0, true, "", 9155, ""},
      {":9155", 0, false, nullptr, 0, "no host"},
      {"host", 0, false, nullptr, 0, "no port"},
      {"host:0", 1055, false, nullptr, 0, "invalid port"},
      {"host:65536", 1055, false, nullptr, 0, "invalid port"},
      {"host:12a", 1055, false, nullptr, 0, "invalid port"},
      {"host:", 1055, false, nullptr, 0, "invalid port"},
      {"a b:1", 1055, false, nullptr, 0, "invalid host"},
      {"a/b:1", 1055, false, nullptr, 0, "invalid host"},
      // IPv6 addresses: in brackets before a port, alone when there is none.
      {"[2001:db8::1]:9155", 0, false, "2001:db8::1", 9155, ""},
      {"[::1]", 1055, false, "::1", 1055, ""},
      {"::1", 1055, false, "::1", 1055, ""},
      {"2001:db8::1", 0, false, nullptr, 0, "no port"},
      {"[::]:9155", 0, true, "::", 9155, ""},
      {"[::1", 1055, false, nullptr, 0, "invalid host"},
      {"[]:1", 1055, false, nullptr, 0, "invalid host"},
      {"[a b]:1", 1055, false, nullptr, 0, "invalid host"},
      {"[::1]1055", 1055, false, nullptr, 0, "invalid port"},
      {"[::1]:", 1055, false, nullptr, 0, "invalid port"},
      {"[::1]:0", 1055, false, nullptr, 0, "invalid port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string host = "unchanged", err;
    int port = -1;
    int ok = ParseTarget(c.text, c.defaultPort, c.allowEmptyHost, host, port, err);
    if (c.host == nullptr) {
      EXPECT_EQ(ok, 0);
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
      EXPECT_EQ(host, "unchanged");
    } else {
      EXPECT_EQ(ok, 1) << err;
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      // The shown form reads back to the same host and port.
      std::string again;
      int againPort = 0;
      EXPECT_EQ(ParseTarget(TargetText(host, port), 0, true, again, againPort, err), 1) << err;
      EXPECT_EQ(again, host);
      EXPECT_EQ(againPort, port);
    }
  }
}
