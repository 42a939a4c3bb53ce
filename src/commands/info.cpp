// GetInfo, GetSettings and SetSettings: what the monitoring server sees of the agent, and the
// remote change of its settings.
#include "commands/info.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "config/output.h"
#include "config/settings.h"
#include "config/status.h"

namespace {

using Switch = int32_t TJEVSettings::*;
using Text = String TJEVSettings::*;

struct NamedSwitch {
  const char* name;
  Switch field;
};

// The offered tests and actions, in the order GetInfo reports them.
const NamedSwitch kTests[] = {
    {"TCP", &TJEVSettings::tcp},
    {"UDP", &TJEVSettings::udp},
    {"UNC", &TJEVSettings::unc},
    {"Folder Size", &TJEVSettings::foldersize},
    {"Count Files", &TJEVSettings::countfiles},
    {"File Availability", &TJEVSettings::fileexists},
    {"File Integrity", &TJEVSettings::filecrc},
    {"File Compare", &TJEVSettings::comparefiles},
    {"Text Log", &TJEVSettings::textlog},
    {"Process", &TJEVSettings::process},
    {"CPU Usage", &TJEVSettings::cpuusage},
    {"External", &TJEVSettings::external},
    {"Shell Script", &TJEVSettings::shellscript},
};
const NamedSwitch kActions[] = {
    {"Execute external command", &TJEVSettings::executeaction},
    {"TCP/UDP send", &TJEVSettings::tcpudpaction},
    {"Syslog", &TJEVSettings::syslogaction},
};

// The switches SetSettings may change, by their remote names.
const NamedSwitch kRemoteSwitches[] = {
    {"LogOkConn", &TJEVSettings::logsuccess},
    {"LogBadConn", &TJEVSettings::logfails},
    {"Ping", &TJEVSettings::ping},
    {"TCP", &TJEVSettings::tcp},
    {"UDP", &TJEVSettings::udp},
    {"UNC", &TJEVSettings::unc},
    {"Drive Space", &TJEVSettings::freespace},
    {"Folder Size", &TJEVSettings::foldersize},
    {"Count Files", &TJEVSettings::countfiles},
    {"File Availability", &TJEVSettings::fileexists},
    {"File Compare", &TJEVSettings::comparefiles},
    {"Text Log", &TJEVSettings::textlog},
    {"File Integrity", &TJEVSettings::filecrc},
    {"Process", &TJEVSettings::process},
    {"CPU Usage", &TJEVSettings::cpuusage},
    {"Script", &TJEVSettings::script},
    {"External", &TJEVSettings::external},
    {"Execute external command", &TJEVSettings::executeaction},
    {"TCP/UDP send", &TJEVSettings::tcpudpaction},
    {"Syslog", &TJEVSettings::syslogaction},
    {"IPFiltering", &TJEVSettings::filteractive},
    {"AllowUpdates", &TJEVSettings::allowupdates},
    {"AllowRManage", &TJEVSettings::allowmanage},
};

struct NamedText {
  const char* name;
  Text field;
};

// Texts taken unchanged. "IPFilterAddr" is decoded and "Password" checked, see below.
const NamedText kRemoteTexts[] = {
    {"Comment", &TJEVSettings::comment},           {"OkLogFile", &TJEVSettings::oklogfile},
    {"BadLogFile", &TJEVSettings::badlogfile},     {"IPFilterMarks", &TJEVSettings::filtermarks},
    {"UpdateAddr", &TJEVSettings::updateaddr},     {"ManageAddr", &TJEVSettings::manageaddr},
    {"ProgramsFile", &TJEVSettings::programsfile}, {"ScriptsFile", &TJEVSettings::scriptsfile},
};

const char* Flag(int32_t v) { return BoolConst[v != 0 ? 1 : 0]; }

// Each name followed by CR LF, and one "1"/"0" mark per name.
void ListAndMarks(const TJEVSettings& settings, const NamedSwitch* items, int count, String& list,
                  String& marks) {
  for (int i = 0; i < count; ++i) {
    list += items[i].name;
    list += "\r\n";
    marks += settings.*items[i].field ? '1' : '0';
  }
}

// Appends the line name + value (encode != 0: with the line-break escapes) straight to the
// reply, as AddStringParam would add it.
void AddNamed(JEVReply& reply, const char* name, const String& value, int encode) {
  reply.CommandSeparatorCheck();
  reply += name;
  if (encode != 0 && (value.Pos('\r') != 0 || value.Pos('\n') != 0)) {
    reply += jevEncodeStrings(value);
  } else {
    reply += value;
  }
  reply.AddChar('\n');
}

void AddNamed(JEVReply& reply, const char* name, const char* value) {
  reply.CommandSeparatorCheck();
  reply += name;
  reply += value;
  reply.AddChar('\n');
}

// name + the decimal digits of value ("%d").
void AddNamed(JEVReply& reply, const char* name, int value) {
  char digits[16];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits) - 1, value);
  *r.ptr = '\0';
  AddNamed(reply, name, digits);
}

void AddStatusLines(const TJEVSettings& settings, JEVReply& reply) {
  reply.SetResult("200");
  AddNamed(reply, "AgentName=", AgentStatus.AgentName);
  AddNamed(reply, "AgentPlatform=", AgentStatus.AgentPlatform);
  AddNamed(reply, "AgentVersion=", AgentStatus.AgentVersion);
  AddNamed(reply, "AgentDeveloper=", AgentStatus.AgentDeveloper);
  AddNamed(reply, "Service=", Flag(AgentStatus.Service));
  AddNamed(reply, "Active=", Flag(AgentStatus.Active));
  ConnectionCounters counters = ReadConnectionCounters();
  AddNamed(reply, "ActiveConnections=", counters.active);
  AddNamed(reply, "OpenedConnections=", counters.opened);
  AddNamed(reply, "FailedConnections=", counters.failed);

  String tests, testMarks;
  ListAndMarks(settings, kTests, static_cast<int>(std::size(kTests)), tests, testMarks);
  AddNamed(reply, "Available tests=", tests, 1);
  AddNamed(reply, "Enabled tests=", testMarks, 0);
  AddNamed(reply, "Port=", settings.port);
  AddNamed(reply, "Timeout=", settings.timeout);
  AddNamed(reply, "Comment=", settings.comment, 0);
  String actions, actionMarks;
  ListAndMarks(settings, kActions, static_cast<int>(std::size(kActions)), actions, actionMarks);
  AddNamed(reply, "Available actions=", actions, 1);
  AddNamed(reply, "Enabled actions=", actionMarks, 0);

  utsname host;
  if (::uname(&host) != 0) return;
  AddNamed(reply, "HostName=", host.nodename);
  String os = host.sysname;
  os += " ";
  os += host.release;
  os += " ";
  os += host.version;
  AddNamed(reply, "RunningOS=", os, 0);
  AddNamed(reply, "OSUpdates=", "not implemented");
}

// Stores one "name = value" setting into settings; unknown names are ignored (among them
// "Service", "NT Event Log", "Perf Counter" and "SNMP", which have nothing to set here).
// Sets the setting that name stands for; false for a name SetSettings does not know.
bool ApplySetting(const String& name, const String& value, TJEVSettings& settings) {
  for (const NamedSwitch& s : kRemoteSwitches) {
    if (name == s.name) {
      settings.*s.field = jevDecodeBool(value);
      return true;
    }
  }
  for (const NamedText& t : kRemoteTexts) {
    if (name == t.name) {
      settings.*t.field = value;
      return true;
    }
  }
  if (name == "Port") {
    settings.port = jevDecodeInt(value);
  } else if (name == "Timeout") {
    settings.timeout = jevDecodeInt(value);
  } else if (name == "Password") {
    settings.password = value;
  } else if (name == "IPFilterAddr") {
    settings.filterlist = jevDecodeStrings(value);
  } else {
    // Accepted without effect: these have nothing to set on this platform.
    return name == "Service" || name == "NT Event Log" || name == "Perf Counter" || name == "SNMP";
  }
  return true;
}

// Splits a trimmed parameter line at its first "="; false for a line without one.
bool SplitSetting(const String& line, String& name, String& value) {
  int eq = line.Pos('=');
  if (eq == 0) return false;
  name = line.Copy(1, eq - 1);
  name.TrimBlanks();
  value = line.Copy(eq + 1, line.Length() - eq);
  value.TrimBlanks();
  return true;
}

// Values the agent cannot work with, refused before anything changes: an empty password would
// leave every request unauthenticated, and a port outside 1 to 65535 would move the listener
// to a port chosen by the system or to none; either saved would stop the next start. Returns
// the reason, or an empty text.
String RefusedSetting(const CXRequest& parameters) {
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  const TJEVSettings& current = *settings;
  String programs = current.programsfile;
  String scripts = current.scriptsfile;
  int count = parameters.GetParamsCount();
  String name, value;
  for (int n = 1; n <= count; ++n) {
    if (!SplitSetting(parameters.GetParam(n, 1), name, value)) continue;
    if (name == "Password" && value.Length() == 0) return "Password is not specified";
    if (name == "Port") {
      int port = jevDecodeInt(value);
      if (port <= 0 || port > 65535) return "Invalid port number";
    }
    if (name == "ProgramsFile") programs = value;
    if (name == "ScriptsFile") scripts = value;
  }
  // A list that cannot be read would leave its commands without the list the server meant.
  if (programs == current.programsfile && scripts == current.scriptsfile) return "";
  String err;
  AllowLists lists;
  if (!LoadAllowLists(programs, scripts, current.cfgPath, lists, err)) return err;
  return "";
}

}  // namespace

void GetAgentStatus(const CXRequest& /*parameters*/, JEVReply& reply) {
  AddStatusLines(*CurrentSettings(), reply);
}

void GetAgentSettings(const CXRequest& /*parameters*/, JEVReply& reply) {
  std::shared_ptr<const TJEVSettings> current = CurrentSettings();
  const TJEVSettings& settings = *current;
  AddStatusLines(settings, reply);
  AddNamed(reply, "LogOkConn=", Flag(settings.logsuccess));
  AddNamed(reply, "LogBadConn=", Flag(settings.logfails));
  AddNamed(reply, "OkLogFile=", settings.oklogfile, 0);
  AddNamed(reply, "BadLogFile=", settings.badlogfile, 0);
  // Servers read the settings and send them back whole with SetSettings, so the password
  // travels here too; the reply is encrypted and only a managing peer gets it.
  AddNamed(reply, "Password=", settings.password, 0);
  AddNamed(reply, "IPFiltering=", Flag(settings.filteractive));
  AddNamed(reply, "IPFilterAddr=", settings.filterlist, 1);
  AddNamed(reply, "IPFilterMarks=", settings.filtermarks, 0);
  AddNamed(reply, "AllowUpdates=", Flag(settings.allowupdates));
  AddNamed(reply, "AllowRManage=", Flag(settings.allowmanage));
  AddNamed(reply, "UpdateAddr=", settings.updateaddr, 0);
  AddNamed(reply, "ManageAddr=", settings.manageaddr, 0);
  AddNamed(reply, "ProgramsFile=", settings.programsfile, 0);
  AddNamed(reply, "ScriptsFile=", settings.scriptsfile, 0);
}

void SetAgentSettings(const CXRequest& parameters, JEVReply& reply) {
  String refused = RefusedSetting(parameters);
  if (refused.Length() > 0) {
    reply.SetResult("300") += refused;
    return;
  }
  int count = parameters.GetParamsCount();
  String err;
  std::vector<String> ignored;  // names only: a value may be a secret
  int linesWithoutName = 0;
  int saved = ChangeAndSaveSettings(
      [&](TJEVSettings& settings) {
        String name, value;
        for (int n = 1; n <= count; ++n) {
          if (!SplitSetting(parameters.GetParam(n, 1), name, value)) {
            if (parameters.GetParam(n, 1).Length() > 0) ++linesWithoutName;
          } else if (!ApplySetting(name, value, settings)) {
            ignored.push_back(name);
          }
        }
        // New paths are read again under the lock: they were checked above, but the files may
        // have changed since; the record keeps the lists it had when they cannot be read now.
        const std::shared_ptr<const TJEVSettings> before = CurrentSettings();
        if (settings.programsfile == before->programsfile &&
            settings.scriptsfile == before->scriptsfile) {
          return;
        }
        if (String listErr; !settings.LoadAllowLists_(listErr)) {
          settings.programsfile = before->programsfile;
          settings.scriptsfile = before->scriptsfile;
        }
      },
      err);
  // The reply stays as peers know it; the log names what was ignored, so that a mistyped name
  // can be found.
  for (String& name : ignored) {
    name.SetZero();
    showmessage("SetSettings ignored the unknown name '%s'\n", LOCAL, MsgBad, 1, name.Data());
  }
  if (linesWithoutName > 0) {
    showmessage("SetSettings ignored %d parameter line(s) without '='\n", LOCAL, MsgBad, 1,
                linesWithoutName);
  }
  if (!saved) {
    reply.SetResult("300") += err;
    return;
  }
  reply.SetResult("200");
}
