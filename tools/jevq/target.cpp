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
  std::string name = text;
  std::string portText;
  bool hasPort = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1) {
      err =
          "invalid host in '" + text + "' (an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT)";
      return 0;
    }
    name = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      err = "invalid port in '" + text + "' (1 to 65535)";
      return 0;
    }
    hasPort = !rest.empty();
    if (hasPort) portText = rest.substr(1);
  } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
    // One ':' ends the host; several belong to an IPv6 address that has no port.
    if (text.find(':', colon + 1) == std::string::npos) {
      name = text.substr(0, colon);
      portText = text.substr(colon + 1);
      hasPort = true;
    }
  }
  if (name.find_first_of(" \t\r\n/[]") != std::string::npos) {
    err = "invalid host in '" + text + "'";
    return 0;
  }
  if (name.empty() && !allowEmptyHost) {
    err = "no host in '" + text + "'";
    return 0;
  }
  int parsed = defaultPort;
  if (!hasPort && defaultPort == 0) {
    err = "no port in '" + text + "' (HOST:PORT, [IPv6]:PORT)";
    return 0;
  }
  if (hasPort && !ParsePort(portText, parsed)) {
    err = "invalid port in '" + text + "' (1 to 65535)";
    return 0;
  }
  host = name;
  port = parsed;
  return 1;
}

std::string TargetText(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
