#include "exposition.h"

#include <gtest/gtest.h>

TEST(Exposition, CounterIsNamedBySampleInTextAndByFamilyInOpenMetrics) {
  MetricSet set;
  set.AddCounter("jev_log_matches", "Matching lines.", {{"path", "/var/log/a"}}, 3);
  EXPECT_EQ(Render(set, ExpositionFormat::kText),
            "# HELP jev_log_matches_total Matching lines.\n"
            "# TYPE jev_log_matches_total counter\n"
            "jev_log_matches_total{path=\"/var/log/a\"} 3\n");
  EXPECT_EQ(Render(set, ExpositionFormat::kOpenMetrics),
            "# HELP jev_log_matches Matching lines.\n"
            "# TYPE jev_log_matches counter\n"
            "jev_log_matches_total{path=\"/var/log/a\"} 3\n"
            "# EOF\n");
}

TEST(Exposition, SamplesOfOneFamilyStayTogether) {
  MetricSet set;
  set.AddGauge("a", "A.", {{"k", "1"}}, 1);
  set.AddGauge("b", "B.", {}, 2);
  set.AddGauge("a", "A.", {{"k", "2"}}, 3);
  EXPECT_EQ(Render(set, ExpositionFormat::kText),
            "# HELP a A.\n# TYPE a gauge\na{k=\"1\"} 1\na{k=\"2\"} 3\n"
            "# HELP b B.\n# TYPE b gauge\nb 2\n");
}

TEST(Exposition, EscapesLabelValuesAndHelp) {
  MetricSet set;
  set.AddGauge("g", "back\\slash \"q\"\nnext", {{"path", "C:\\x \"y\"\nz"}}, 1);
  std::string text = Render(set, ExpositionFormat::kText);
  EXPECT_NE(text.find("# HELP g back\\\\slash \"q\"\\nnext\n"), std::string::npos) << text;
  EXPECT_NE(text.find("g{path=\"C:\\\\x \\\"y\\\"\\nz\"} 1\n"), std::string::npos) << text;
  std::string om = Render(set, ExpositionFormat::kOpenMetrics);
  EXPECT_NE(om.find("# HELP g back\\\\slash \\\"q\\\"\\nnext\n"), std::string::npos) << om;
}

TEST(Exposition, HistogramBucketsAreCumulativeWithInf) {
  MetricSet set;
  set.AddHistogram("d_seconds", "D.", {0.1, 1}, {2, 5}, 3.5, 7);
  EXPECT_EQ(Render(set, ExpositionFormat::kText),
            "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"0.1\"} 2\nd_seconds_bucket{le=\"1\"} 5\n"
            "d_seconds_bucket{le=\"+Inf\"} 7\nd_seconds_sum 3.5\nd_seconds_count 7\n");
}

TEST(Exposition, ValuesAndNegotiation) {
  struct Case {
    double v;
    const char* want;
  };
  const Case kValues[] = {{0, "0"},   {82103427072, "82103427072"}, {0.016, "0.016"},
                          {-1, "-1"}, {1e300 * 1e10, "+Inf"},       {4294967295, "4294967295"}};
  for (const Case& c : kValues) EXPECT_EQ(FormatValue(c.v), c.want);
  // The header Prometheus sends.
  EXPECT_EQ(FormatForAccept("application/openmetrics-text;version=1.0.0,application/"
                            "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;"
                            "q=0.5,*/*;q=0.1"),
            ExpositionFormat::kOpenMetrics);
  EXPECT_EQ(FormatForAccept("text/plain;version=0.0.4"), ExpositionFormat::kText);
  EXPECT_EQ(FormatForAccept(""), ExpositionFormat::kText);
}
