#include "jevq/check_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "protocol/jev_const.h"

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

Lines ReplyLines(const ClientReply& reply) {
  Lines lines;
  std::string body = ToStdString(reply.body);
  size_t start = 0;
  for (size_t lf; (lf = body.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(body.substr(start, lf - start));
  }
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

std::string Decoded(const std::string& escaped) {
  return ToStdString(jevDecodeStrings(FromStdString(escaped)));
}

bool ToInteger(const std::string& text, long long& out) {
  std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

bool ToReal(const std::string& text, double& out) {
  std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (*end != '\0') return false;
  out = v;
  return true;
}

std::string ForOutput(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c == '|') c = '/';
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return out;
}

std::string Unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == '\\') {
      out += '\\';
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

std::string Encoded(const std::string& s) {
  return ToStdString(jevEncodeStrings(FromStdString(s)));
}

std::string Flag(bool on) { return on ? "1" : "0"; }

std::string ValueText(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  return buf;
}

std::string CrcText(long long crc) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%08llX", crc);
  return std::to_string(crc) + " (0x" + hex + ")";
}

bool ParseCrc(const std::string& text, long long& out) {
  // "crc32:" marks the usual CRC-32, whose final inversion the agent's value lacks.
  const std::string kUsual = "crc32:";
  bool usual = text.starts_with(kUsual);
  std::string number = usual ? text.substr(kUsual.size()) : text;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(number.c_str(), &end, 0);
  if (number.empty() || number[0] == '-' || errno != 0 || *end != '\0' || v > 0xFFFFFFFFULL) {
    return false;
  }
  out = static_cast<long long>(usual ? (~v & 0xFFFFFFFFULL) : v);
  return true;
}
