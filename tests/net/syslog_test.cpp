#include "net/syslog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <climits>
#include <string>

#include "net/iplib.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

TEST(CDateTime, DayIsSpacePadded) {
  struct Case {
    int mon, mday, hour, min, sec;
    const char* want;
  };
  const Case kCases[] = {{2, 5, 7, 8, 9, "Mar  5 07:08:09"},
                         {2, 15, 7, 8, 9, "Mar 15 07:08:09"},
                         {11, 31, 23, 59, 60, "Dec 31 23:59:60"},
                         {0, 1, 0, 0, 0, "Jan  1 00:00:00"}};
  for (const Case& c : kCases) {
    tm t{};
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(ToStd(CDateTime(t)), c.want);
  }
  EXPECT_EQ(CDateTime().Length(), 15);
}

TEST(SendToSysLog, OneDatagramWithPriorityStampAddressTagAndMessage) {
  int port = 0;
  UniqueFd sink = BoundLoopbackSocket(SOCK_DGRAM, port);
  ASSERT_GE(sink.Get(), 0);
  struct Case {
    int facility;
    TSyslogSeverity severity;
    const char* priority;
  };
  // No range is imposed on the facility; the priority of a huge one does not overflow.
  const Case kCases[] = {{1, 5, "<13>"}, {0, 0, "<0>"}, {INT_MAX, 7, "<17179869183>"}};
  const std::string address = ToStd(IP2String(GetMyIP()));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.priority);
    String err("stale");
    int sent = SendToSysLog("127.0.0.1", port, c.facility, c.severity, "T", "hello", err);
    EXPECT_EQ(ToStd(err), "");
    std::vector<Arrival> got = Collect(sink.Get(), 1, 1000);
    ASSERT_EQ(got.size(), 1u);
    const std::string& d = got[0].bytes;
    EXPECT_EQ(sent, static_cast<int>(d.size()));
    std::string head = c.priority;
    ASSERT_GT(d.size(), head.size() + 15);
    EXPECT_EQ(d.substr(0, head.size()), head);
    EXPECT_EQ(d.substr(head.size() + 15), " " + address + " T: hello");
  }
}

}  // namespace
