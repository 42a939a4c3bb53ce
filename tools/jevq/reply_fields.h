// What the lines of each command's reply mean, and what its parameters are: one table that
// names every reply line for labelled and JSON output and lists the parameters by position for
// the hint after a 501 or 301 reply. docs/commands.md shows the same table.
#pragma once

#include <string>
#include <vector>

enum class FieldKind {
  kText,     // shown as it is
  kEscaped,  // text with the agent's %XX escapes (line breaks as %0D%0A)
  kNumber,   // a decimal number, possibly padded with blanks
  kTime,     // the agent's local time as DDMMYYYYhhmmss
  kEpoch,    // seconds since 1970
  kNamed,    // a Name=value line; the name comes from the line itself
};

struct ReplyField {
  std::string name;
  FieldKind kind = FieldKind::kText;
  std::string raw;    // the line as it travelled
  std::string value;  // the line as shown: escapes decoded, padding trimmed
  std::string iso;    // kTime and kEpoch: the time in ISO 8601 (empty when it is no time)
};

// The reply lines of command (after the result code) with their names. A 200 reply takes the
// command's table; other codes name their lines "text" (and, for the network tests' 301,
// "error" and "socket_error"). Lines past the table are named "line N"; a table whose last
// entry repeats names every following line so (GetProcessesList: "process").
std::vector<ReplyField> NameReply(const std::string& command, const std::string& code,
                                  const std::vector<std::string>& lines);

// The index of the field that sums up a reply in a table of many hosts (GetInfo: the agent
// version), or 0.
size_t MainField(const std::string& command, const std::vector<ReplyField>& fields);

// The parameters of command by position, "1 PATH, 7 MACROS", or empty for a command without
// parameters or one the table does not know.
std::string ParameterHint(const std::string& command);

// DDMMYYYYhhmmss (blanks around it allowed) as YYYY-MM-DDThh:mm:ss; empty when text is no
// such time.
std::string AgentTimeToIso(const std::string& text);
