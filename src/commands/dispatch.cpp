// The command table and ProcessCXRequest, with the handlers of the commands that have no meaning
// on this platform, the management commands (ReloadCfg, ReloadApp, QUIT, GetSettings,
// SetSettings) and the guard and claim of UpgradeCode.
#include "commands/dispatch.h"

#include <cstring>

#include "commands/filelist.h"
#include "commands/files.h"
#include "commands/info.h"
#include "commands/network.h"
#include "commands/scripts.h"
#include "commands/textlog.h"
#include "config/output.h"
#include "config/settings.h"
#include "net/ipfilter.h"
#include "net/iplib.h"

namespace {

void ReplyNotApplicable(JEVReply& reply) {
  reply.SetResult("500") += "Not applicable for UNIX/Linux";
}
void ReplyNotImplemented(JEVReply& reply) { reply.SetResult("500") += "not implemented yet"; }

void ProcessTest_DiskSpace(const CXRequest&, JEVReply& reply) { ReplyNotApplicable(reply); }
void ProcessTest_Service(const CXRequest&, JEVReply& reply) { ReplyNotApplicable(reply); }
void ProcessTest_NTLog(const CXRequest&, JEVReply& reply) { ReplyNotApplicable(reply); }
void ProcessTest_Perf(const CXRequest&, JEVReply& reply) { ReplyNotApplicable(reply); }
void ProcessTest_Script(const CXRequest&, JEVReply& reply) { ReplyNotImplemented(reply); }
void ProcessTest_SNMP(const CXRequest&, JEVReply& reply) { ReplyNotImplemented(reply); }
void ProcessTest_Ping(const CXRequest&, JEVReply& reply) { ReplyNotImplemented(reply); }
void ProcessInfo_ServicesList(const CXRequest&, JEVReply& reply) { ReplyNotApplicable(reply); }
void ProcessInfo_EventLogFiles(const CXRequest&, JEVReply& reply) { ReplyNotApplicable(reply); }
void ProcessInfo_EventLogSources(const CXRequest&, JEVReply& reply) { ReplyNotApplicable(reply); }
void ProcessInfo_GetDriveList(const CXRequest&, JEVReply& reply) { ReplyNotImplemented(reply); }

// The handlers that also see the connection (the commands that run what the server sends).
using ConnectionHandler = void (*)(const CXRequest& parameters, JEVReply& reply,
                                   const ThreadParams& connection);

struct CommandEntry {
  const char* word;
  CommandHandler handler;  // null and no withConnection: answered as an unknown command
  ConnectionHandler withConnection = nullptr;
};

// Searched in this order; the first equal word wins.
const CommandEntry kCommands[] = {
    {"TEST-UNC", ProcessTest_UNC},
    {"TEST-DiskSpace", ProcessTest_DiskSpace},
    {"TEST-FolderSize", ProcessTest_FolderSize},
    {"TEST-FileExists", ProcessTest_FileExists},
    {"TEST-FileCompare", ProcessTest_FileCompare},
    {"TEST-FileCRC", ProcessTest_FileCRC},
    {"TEST-CountFiles", ProcessTest_CountFiles},
    {"TEST-Process", ProcessTest_Process},
    {"TEST-Service", ProcessTest_Service},
    {"TEST-NTLog", ProcessTest_NTLog},
    {"TEST-CPU", ProcessTest_CPU},
    {"TEST-PerfCounter", ProcessTest_Perf},
    {"TEST-Script", ProcessTest_Script},
    {"TEST-SNMP", ProcessTest_SNMP},
    {"TEST-ExternalPrg", nullptr, ProcessTest_External},
    {"TEST-Ping", ProcessTest_Ping},
    {"TEST-TCP", ProcessTest_TCP},
    {"TEST-UDP", ProcessTest_UDP},
    {"TEST-TextLog", ProcessTest_TextLog},
    {"TEST-TextLog2", ProcessTest_TextLog2},
    {"TEST-ShellScript", nullptr, ProcessTest_ShellScript},
    {"ACT-ExternalCmd", nullptr, ProcessAct_ExternalCmd},
    {"ACT-TCPUDPsend", ProcessAct_TCPSend},
    {"ACT-Syslog", ProcessAct_Syslog},
    {"GetProcessesList", ProcessInfo_ProcessesList},
    {"GetServicesList", ProcessInfo_ServicesList},
    {"GetEventLogFiles", ProcessInfo_EventLogFiles},
    {"GetEventLogSources", ProcessInfo_EventLogSources},
    {"GetDriveList", ProcessInfo_GetDriveList},
    {"GetFilesList", ProcessInfo_GetFileList},
    {"GetInfo", GetAgentStatus},
};

enum class Management { kNone, kReloadCfg, kReloadApp, kQuit, kGetSettings, kSetSettings };

struct ManagementEntry {
  const char* word;
  Management command;
};

const ManagementEntry kManagement[] = {
    {"ReloadCfg", Management::kReloadCfg},
    {"ReloadApp", Management::kReloadApp},
    {"QUIT", Management::kQuit},
    {"GetSettings", Management::kGetSettings},
    {"SetSettings", Management::kSetSettings},
};

const char kUpgradeWord[] = "UpgradeCode";

// The smallest and the largest executable an upgrade may announce (just under 10 MiB).
constexpr long long kMinUpgradeSize = 101;
constexpr long long kMaxUpgradeSize = 0x9FFFFF;

bool PeerMayUse(int allowed, const String& list, const IpAddress& peer) {
  if (!allowed) return false;
  String err;
  return IPAllowed(peer, list, err) == 1;
}

void RefuseOperation(JEVReply& reply) { reply.SetResult("600") += "Operation is not allowed"; }

void RunManagement(Management command, const CXRequest& parameters, JEVReply& reply,
                   TJEVFlags& flags) {
  switch (command) {
    case Management::kGetSettings:
      GetAgentSettings(parameters, reply);
      return;
    case Management::kSetSettings:
      SetAgentSettings(parameters, reply);
      return;
    case Management::kReloadCfg: {
      String err;
      if (ReloadSettings(err)) {
        reply.SetResult("200") += "Ok";
      } else {
        reply.SetResult("300") += err;
      }
      return;
    }
    case Management::kQuit:
      reply.SetResult("200") += "Ok";
      flags.terminate = 1;
      return;
    case Management::kReloadApp:
      reply.SetResult("200") += "Ok";
      flags.reload = 1;
      return;
    case Management::kNone:
      return;
  }
}

void RunUpgradeCode(const CXRequest& request, const CXRequest& parameters, JEVReply& reply,
                    UpgradeRec& upgrade) {
  if (!upgrade.RequestUpgrade(request.GetSessionKey())) {
    reply.SetResult("302");
    return;
  }
  upgrade.size = jevDecodeInt64(parameters.GetParam(1, 1));
  if (upgrade.size < kMinUpgradeSize || upgrade.size > kMaxUpgradeSize) {
    upgrade.ClearanceUpgrade();
    reply.SetResult("501") += "Wrong file parameter(s)";
    return;
  }
  String err;
  if (!DoUpgrading(upgrade, nullptr, 0, err)) {
    reply.SetResult("300") += err;
    return;
  }
  reply.SetResult("200");
}

}  // namespace

int ProcessCXRequest(CXRequest& request, JEVReply& reply, TJEVFlags& flags, ThreadParams params,
                     UpgradeRec& upgrade) {
  if (request.Pos('\r') == 0) {
    showmessage("EndOfTransmission signal missed\n", params.peer, MsgBad, 0);
    reply.SetResult("502") += "EndOfTransmission signal missed";
    return 0;
  }

  String word;
  CXRequest parameters;
  int lf = request.Pos('\n');
  if (lf > 0) {
    word = request.Copy(1, lf - 1);
    parameters = request.Copy(lf + 1, request.Length() - lf);
  } else {
    word = request;
  }
  word.Trim();
  if (params.sock >= 0)
    parameters.clientGone = [sock = params.sock] { return PeerHasClosed(sock); };
  if (word.Length() == 0) {
    showmessage("Void request received\n", params.peer, MsgBad, 0);
    reply.SetResult("500") += "Void request received";
    return 0;
  }

  for (const CommandEntry& entry : kCommands) {
    if (!(word == entry.word)) continue;
    if (entry.withConnection != nullptr) {
      entry.withConnection(parameters, reply, params);
      return 1;
    }
    if (entry.handler == nullptr) break;
    entry.handler(parameters, reply);
    return 1;
  }

  for (const ManagementEntry& entry : kManagement) {
    if (!(word == entry.word)) continue;
    std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
    if (!PeerMayUse(settings->allowmanage, settings->manageaddr, params.peer)) {
      RefuseOperation(reply);
      return 1;
    }
    settings.reset();  // ReloadCfg and SetSettings publish a new record
    RunManagement(entry.command, parameters, reply, flags);
    return 1;
  }

  if (word == kUpgradeWord) {
    std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
    if (!PeerMayUse(settings->allowupdates, settings->updateaddr, params.peer)) {
      RefuseOperation(reply);
      return 1;
    }
    RunUpgradeCode(request, parameters, reply, upgrade);
    return 1;
  }

  word.SetZero();
  showmessage("Unknown command \"%s\"\n", params.peer, MsgBad, 1, word.Data());
  reply.SetResult("500") += "Unknown command \"";
  reply += word;
  reply += "\"";
  return 0;
}
