#include "jevq/reply_output.h"

#include <cstdlib>

#include "jevq/check_text.h"
#include "jevq/reply_fields.h"

namespace {

// Decoded text with CR LF as LF and no trailing line breaks.
std::string Readable(const std::string& text) {
  std::string s = Decoded(text);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

nlohmann::json FieldJson(const ReplyField& f) {
  if (f.kind == FieldKind::kTime || f.kind == FieldKind::kEpoch) {
    nlohmann::json t = {{"raw", Trimmed(f.raw)}};
    t["iso"] = f.iso.empty() ? nlohmann::json() : nlohmann::json(f.iso);
    return t;
  }
  long long n = 0;
  double d = 0;
  if (f.kind == FieldKind::kNumber && ToInteger(f.value, n)) return n;
  if (f.kind == FieldKind::kNumber && ToReal(f.value, d)) return d;
  static const char* const kNumbers[] = {
      "Service",           "Active",      "ActiveConnections", "OpenedConnections",
      "FailedConnections", "Port",        "Timeout",           "LogOkConn",
      "LogBadConn",        "IPFiltering", "AllowUpdates",      "AllowRManage"};
  for (const char* name : kNumbers) {
    if (f.kind == FieldKind::kNamed && f.name == name && ToInteger(f.value, n)) return n;
  }
  return f.value;
}

}  // namespace

std::vector<std::string> ShownLines(const ShownRequest& request, const ClientReply& reply) {
  std::vector<std::string> lines = ReplyLines(reply);
  if (request.showPassword || request.command != "GetSettings") return lines;
  for (std::string& line : lines) {
    if (line.starts_with("Password=")) line = "Password=********";
  }
  return lines;
}

std::string PlainText(const ShownRequest& request, const ClientReply& reply, bool raw) {
  std::string out = ToStdString(reply.code) + "\n";
  for (const std::string& line : ShownLines(request, reply)) {
    out += (raw ? line : Readable(line)) + "\n";
  }
  return out;
}

std::string LabelledText(const ShownRequest& request, const ClientReply& reply) {
  std::string code = ToStdString(reply.code);
  std::string out = code + "\n";
  for (const ReplyField& f : NameReply(request.command, code, ShownLines(request, reply))) {
    std::string value = f.kind == FieldKind::kText ? f.value : Readable(f.raw);
    if (f.kind == FieldKind::kNamed) value = Readable(f.raw.substr(f.raw.find('=') + 1));
    if (f.kind == FieldKind::kNumber || f.kind == FieldKind::kTime || f.kind == FieldKind::kEpoch) {
      value = Trimmed(f.raw);
    }
    out += f.name + ": " + value;
    if (!f.iso.empty()) out += " (" + f.iso + ")";
    out += "\n";
  }
  return out;
}

std::string ForTerminal(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    size_t n = 1;
    if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && (n = Utf8CharLength(p + i, text.size() - i)) > 0) {
      out.append(text, i, n);
    } else {
      n = 1;
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
    i += n;
  }
  return out;
}

nlohmann::json RequestJson(const ShownRequest& request, const RequestResult& result,
                           int timeoutMs) {
  nlohmann::json j;
  j["host"] = result.address.host;
  j["port"] = result.address.port;
  j["command"] = request.command;
  j["params"] = request.params;
  j["elapsed_ms"] = static_cast<double>(result.elapsedUs) / 1000.0;
  if (result.outcome != Outcome::kReply) {
    j["code"] = nullptr;
    j["ok"] = false;
    j["error"] = OutcomeText(result, timeoutMs);
    return j;
  }
  std::string code = ToStdString(result.reply.code);
  std::vector<std::string> lines = ShownLines(request, result.reply);
  j["code"] = code;
  j["ok"] = code == "200";
  nlohmann::json fields = nlohmann::json::object();
  for (const ReplyField& f : NameReply(request.command, code, lines)) {
    nlohmann::json value = FieldJson(f);
    if (!fields.contains(f.name)) {
      fields[f.name] = value;
    } else {
      // A repeated name (GetProcessesList, a listing) collects its values in a list.
      if (!fields[f.name].is_array()) {
        fields[f.name] = nlohmann::json::array({fields[f.name]});
      }
      fields[f.name].push_back(value);
    }
  }
  j["fields"] = fields;
  j["lines"] = lines;
  return j;
}

std::string JsonLine(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
