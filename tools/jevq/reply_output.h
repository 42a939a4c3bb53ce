// How jevq shows a reply: the plain lines (as they travel with --raw, else with line breaks
// decoded), the labelled lines for a person at a terminal, and one JSON object per request.
// JSON is built with nlohmann-json (Debian: nlohmann-json3-dev).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jevq/request.h"

struct ShownRequest {
  std::string command;
  std::vector<std::string> params;
  bool showPassword = false;  // GetSettings: the Password= line as it is instead of masked
};

// The reply's lines after the code, the Password= line of GetSettings masked unless asked.
std::vector<std::string> ShownLines(const ShownRequest& request, const ClientReply& reply);

// Plain output: the code, then each line (raw: as it travels; else with %XX decoded and line
// breaks shown as line breaks).
std::string PlainText(const ShownRequest& request, const ClientReply& reply, bool raw);

// Labelled output: the code, then "name: value" per line, times with their ISO 8601 form.
std::string LabelledText(const ShownRequest& request, const ClientReply& reply);

// text as it may reach a terminal: control bytes but LF and TAB (so CR, ESC, DEL and the C1
// controls) and bytes that are not UTF-8 become "\xNN", so that a reply (a file name holding an
// ESC, say) cannot move the cursor or recolour the terminal. Valid UTF-8 stays.
std::string ForTerminal(const std::string& text);

// The JSON object of one request: host, port, command, params, code (null without a reply), ok,
// fields by name (numbers as numbers, times as {"raw","iso"}), lines, elapsed_ms, and error
// when there was no reply.
nlohmann::json RequestJson(const ShownRequest& request, const RequestResult& result, int timeoutMs);

// One line of JSON; bytes that are no UTF-8 become U+FFFD.
std::string JsonLine(const nlohmann::json& value);
