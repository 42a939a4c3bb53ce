#include "jevq/ranges.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// A finite decimal number filling the whole text.
bool ParseNumber(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  // strtod also reads hexadecimal numbers and "inf"; thresholds are plain decimals.
  for (char c : text) {
    if (c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E' && (c < '0' || c > '9')) {
      return false;
    }
  }
  out = v;
  return true;
}

}  // namespace

int ParseRange(const std::string& text, ThresholdRange& range, std::string& err) {
  err.clear();
  range = ThresholdRange{};
  std::string rest = text;
  if (!rest.empty() && rest[0] == '@') {
    range.inside = true;
    rest.erase(0, 1);
  }
  size_t colon = rest.find(':');
  std::string startText = colon == std::string::npos ? "0" : rest.substr(0, colon);
  std::string endText = colon == std::string::npos ? rest : rest.substr(colon + 1);
  if (startText == "~") {
    range.startInfinite = true;
  } else if (!ParseNumber(startText, range.start)) {
    err = "invalid range '" + text + "'";
    return 0;
  }
  if (endText.empty() && colon != std::string::npos) {
    range.endInfinite = true;
  } else if (!ParseNumber(endText, range.end)) {
    err = "invalid range '" + text + "'";
    return 0;
  }
  if (!range.startInfinite && !range.endInfinite && range.start > range.end) {
    err = "invalid range '" + text + "': the start lies above the end";
    return 0;
  }
  range.set = true;
  range.text = text;
  return 1;
}

bool RangeAlerts(const ThresholdRange& range, double value) {
  if (!range.set) return false;
  bool within =
      (range.startInfinite || value >= range.start) && (range.endInfinite || value <= range.end);
  return range.inside ? within : !within;
}
