// Threshold ranges of check plugins: "10" (alert outside 0..10), "10:" (below 10), "~:10"
// (above 10), "10:20" (outside 10..20) and "@10:20" (inside 10..20, ends included).
#pragma once

#include <string>

struct ThresholdRange {
  bool set = false;            // a range was given; an unset range never alerts
  bool inside = false;         // "@": alert inside the range instead of outside
  bool startInfinite = false;  // "~" as the start
  bool endInfinite = false;    // nothing after the colon
  double start = 0;
  double end = 0;
  std::string text;  // the range as written, for the performance data
};

// Parses text into range. 1 on success; 0 with err for an empty text, a malformed number or a
// start above the end.
int ParseRange(const std::string& text, ThresholdRange& range, std::string& err);

// Whether value raises an alert under range (never for an unset range).
bool RangeAlerts(const ThresholdRange& range, double value);
