#include "jevq/reply_fields.h"

#include <cstdio>
#include <ctime>

#include "jevq/check_text.h"

namespace {

struct FieldRule {
  const char* name;
  FieldKind kind;
};

struct CommandRule {
  const char* command;
  const char* parameters;  // by position, as ParameterHint gives them
  std::vector<FieldRule> fields;
  bool lastRepeats = false;
  const char* mainField = nullptr;
};

using K = FieldKind;

const std::vector<FieldRule> kTextLogFields = {{"result", K::kNumber},   {"line", K::kEscaped},
                                               {"more", K::kNumber},     {"position", K::kNumber},
                                               {"lastsize", K::kNumber}, {"lastage", K::kEpoch},
                                               {"size", K::kNumber},     {"filter1", K::kNumber}};

const CommandRule kCommands[] = {
    {"GetInfo", "", {{"", K::kNamed}}, true, "AgentVersion"},
    {"GetSettings", "", {{"", K::kNamed}}, true, "AgentVersion"},
    {"SetSettings", "1.. Name=value", {{"text", K::kText}}},
    {"ReloadCfg", "", {{"text", K::kText}}, true},
    {"ReloadApp", "", {{"text", K::kText}}},
    {"QUIT", "", {{"text", K::kText}}},
    {"UpgradeCode", "1 SIZE", {{"text", K::kText}}},
    {"TEST-UNC",
     "1 PATH",
     {{"total", K::kNumber}, {"free", K::kNumber}, {"available", K::kNumber}},
     false,
     "available"},
    {"TEST-FolderSize", "1 PATH, 2 SUBFOLDERS, 8 MACROS", {{"size", K::kNumber}}},
    {"TEST-FileExists",
     "1 PATH, 7 MACROS",
     {{"size", K::kNumber}, {"created", K::kTime}, {"modified", K::kTime}, {"path", K::kText}},
     false,
     "size"},
    {"TEST-FileCompare",
     "1 MODE, 2 FILE1, 3 FILE2|TEXT, 4 TIMES|CASE, 5 SIZES|WORDS, 6 CONTENTS, 12 MACROS1, "
     "13 MACROS2",
     {{"alike", K::kNumber}}},
    {"TEST-FileCRC", "1 PATH", {{"crc", K::kNumber}}},
    {"TEST-CountFiles",
     "1 FOLDER, 2 MASK, 3 SUBFOLDERS, 4 MODE, 5 LIMIT, 11 MACROS",
     {{"count", K::kNumber}}},
    {"TEST-Process", "2 NAME", {{"processes", K::kNumber}}},
    {"TEST-CPU", "", {{"usage", K::kNumber}}},
    {"GetProcessesList", "", {{"process", K::kText}}, true},
    {"TEST-ExternalPrg", "1 COMMANDLINE, 4 TIMEOUT-MS", {{"exitcode", K::kNumber}}},
    {"ACT-ExternalCmd",
     "1 COMMANDLINE, 2 WORKDIR, 3 NUMBER, 4 TIMEOUT-MS",
     {{"exitcode", K::kNumber}}},
    {"TEST-TCP",
     "1 HOST, 2 PORT, 3 TIMEOUT-MS, 4 DATA, 5 MAXANSWER",
     {{"elapsed_ms", K::kNumber}, {"answer", K::kEscaped}}},
    {"TEST-UDP",
     "1 HOST, 2 PORT, 3 TIMEOUT-MS, 4 ATTEMPTS, 5 DATA, 6 MAXANSWER",
     {{"elapsed_ms", K::kNumber}, {"answer", K::kEscaped}}},
    {"TEST-TextLog",
     "1 PATH, 2 TEXT, 3 POSITION, 4 LASTSIZE, 5 LASTAGE, 6 EXPRESSION, 7 READALL, 8 CASE, "
     "9 WHOLEWORD",
     {kTextLogFields.begin(), kTextLogFields.end() - 1}},
    {"TEST-TextLog2",
     "1 PATH, 2 POSITION, 3 LASTSIZE, 4 LASTAGE, 5 READALL, 6 TEXT1, 7 EXPR1, 8 CASE1, 9 WORD1, "
     "10 USE2, 11 TEXT2, 12 EXPR2, 13 CASE2, 14 WORD2",
     kTextLogFields},
    {"TEST-ShellScript",
     "1 TEMPLATE, 2 SCRIPT, 3 PARAMS, 4 TIMEOUT-S, 5 LINES",
     {{"result", K::kEscaped}, {"output", K::kEscaped}}},
    {"ACT-TCPUDPsend",
     "1 HOST, 2 PORT, 3 PROTOCOL, 4 DATA, 5 PAUSE-S, 6 FOLLOWUP",
     {{"text", K::kText}}},
    {"ACT-Syslog", "1 HOST, 2 PORT, 3 FACILITY, 4 SEVERITY, 5 MESSAGE", {{"text", K::kText}}},
    {"GetFilesList",
     "1 DIR, 2 MASK, 3 FOLDERS, 4 FILES, 5 HIDDEN, 6 SPECIAL, 7 SIZE, 8 CTIME, 9 MTIME",
     {{"directory", K::kText},
      {"entries", K::kNumber},
      {"lines_per_entry", K::kNumber},
      {"entry", K::kText}},
     true,
     "entries"},
};

const CommandRule* FindRule(const std::string& command) {
  for (const CommandRule& rule : kCommands) {
    if (command == rule.command) return &rule;
  }
  return nullptr;
}

std::string EpochToIso(const std::string& text) {
  long long seconds = 0;
  if (!ToInteger(text, seconds) || seconds <= 0) return "";  // 0: no time yet
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

ReplyField MakeField(const std::string& name, FieldKind kind, const std::string& raw) {
  ReplyField f;
  f.name = name;
  f.kind = kind;
  f.raw = raw;
  f.value = raw;
  if (kind == K::kNamed) {
    size_t eq = raw.find('=');
    f.name = eq == std::string::npos ? name : raw.substr(0, eq);
    f.value = eq == std::string::npos ? raw : Decoded(raw.substr(eq + 1));
  } else if (kind == K::kEscaped) {
    f.value = Decoded(raw);
  } else if (kind != K::kText) {
    f.value = Trimmed(raw);
  }
  if (kind == K::kTime) f.iso = AgentTimeToIso(raw);
  if (kind == K::kEpoch) f.iso = EpochToIso(raw);
  return f;
}

}  // namespace

std::string AgentTimeToIso(const std::string& text) {
  std::string t = Trimmed(text);
  if (t.size() != 14 || t.find_first_not_of("0123456789") != std::string::npos) return "";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s-%s-%sT%s:%s:%s", t.substr(4, 4).c_str(),
                t.substr(2, 2).c_str(), t.substr(0, 2).c_str(), t.substr(8, 2).c_str(),
                t.substr(10, 2).c_str(), t.substr(12, 2).c_str());
  return buf;
}

std::vector<ReplyField> NameReply(const std::string& command, const std::string& code,
                                  const std::vector<std::string>& lines) {
  std::vector<ReplyField> fields;
  const CommandRule* rule = FindRule(command);
  std::vector<FieldRule> table;
  bool repeats = false;
  if (code == "200" && rule != nullptr) {
    table = rule->fields;
    repeats = rule->lastRepeats;
  } else if (code == "301" && (command == "TEST-TCP" || command == "TEST-UDP")) {
    table = {{"error", K::kText}, {"socket_error", K::kNumber}};
  } else {
    table = {{"text", K::kText}};
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < table.size()) {
      fields.push_back(MakeField(table[i].name, table[i].kind, lines[i]));
    } else if (repeats) {
      fields.push_back(MakeField(table.back().name, table.back().kind, lines[i]));
    } else {
      fields.push_back(MakeField("line " + std::to_string(i + 1), K::kText, lines[i]));
    }
  }
  return fields;
}

size_t MainField(const std::string& command, const std::vector<ReplyField>& fields) {
  const CommandRule* rule = FindRule(command);
  if (rule == nullptr || rule->mainField == nullptr) return 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == rule->mainField) return i;
  }
  return 0;
}

std::string ParameterHint(const std::string& command) {
  const CommandRule* rule = FindRule(command);
  return rule == nullptr ? "" : rule->parameters;
}
