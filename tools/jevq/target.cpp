#include "target.h"

namespace {

bool ParsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

}  // namespace

int ParseTarget(const std::string& text, int defaultPort, bool allowEmptyHost, std::string& host,
                int& port, std::string& err) {
  err.clear();
  size_t colon = text.rfind(':');
  std::string name = colon == std::string::npos ? text : text.substr(0, colon);
  if (name.find_first_of(" \t\r\n/:") != std::string::npos) {
    err = "invalid host in '" + text + "'";
    return 0;
  }
  if (name.empty() && !allowEmptyHost) {
    err = "no host in '" + text + "'";
    return 0;
  }
  if (colon == std::string::npos) {
    if (defaultPort == 0) {
      err = "no port in '" + text + "' (HOST:PORT)";
      return 0;
    }
    port = defaultPort;
  } else if (!ParsePort(text.substr(colon + 1), port)) {
    err = "invalid port in '" + text + "' (1 to 65535)";
    return 0;
  }
  host = name;
  return 1;
}
