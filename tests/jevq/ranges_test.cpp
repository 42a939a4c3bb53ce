// Threshold ranges: the plugin guidelines' forms, which values alert, and what is refused.
#include "jevq/ranges.h"

#include <gtest/gtest.h>

namespace {

struct RangeCase {
  const char* text;
  double value;
  bool alerts;
};

TEST(ParseRange, AlertsFollowTheGuidelinesExamples) {
  const RangeCase kCases[] = {
      {"10", -1, true},     {"10", 0, false},      {"10", 10, false},     {"10", 10.5, true},
      {"10:", 9.99, true},  {"10:", 10, false},    {"10:", 1e12, false},  {"~:10", -1e9, false},
      {"~:10", 10, false},  {"~:10", 11, true},    {"10:20", 9, true},    {"10:20", 10, false},
      {"10:20", 20, false}, {"10:20", 21, true},   {"@10:20", 9, false},  {"@10:20", 10, true},
      {"@10:20", 20, true}, {"@10:20", 21, false}, {"-5:-1", -3, false},  {"-5:-1", 0, true},
      {"0", 0, false},      {"0", 1, true},        {"1.5:2.5", 2, false}, {"@~:0", -2, true},
      {"@5", 6, false},     {"@5", 3, true}};
  for (const RangeCase& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " value " + std::to_string(c.value));
    ThresholdRange r;
    std::string err;
    ASSERT_EQ(ParseRange(c.text, r, err), 1) << err;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(RangeAlerts(r, c.value), c.alerts);
  }
}

TEST(ParseRange, RefusesMalformedRanges) {
  for (const char* text : {"", "@", "abc", "1:2:3", "~", ":", "0x10", "inf", "10:x"}) {
    SCOPED_TRACE(text);
    ThresholdRange r;
    std::string err;
    EXPECT_EQ(ParseRange(text, r, err), 0);
    EXPECT_EQ(err, "invalid range '" + std::string(text) + "'");
    EXPECT_FALSE(r.set);
  }
  ThresholdRange r;
  std::string err;
  EXPECT_EQ(ParseRange("10:5", r, err), 0);
  EXPECT_EQ(err, "invalid range '10:5': the start lies above the end");
  EXPECT_FALSE(r.set);
}

TEST(ParseRange, AnUnsetRangeNeverAlerts) {
  ThresholdRange r;
  EXPECT_FALSE(RangeAlerts(r, -1e300));
  EXPECT_FALSE(RangeAlerts(r, 1e300));
}

}  // namespace
