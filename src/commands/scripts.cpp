// TEST-ShellScript, TEST-ExternalPrg, ACT-ExternalCmd, GetProcessesList, TEST-Process and
// TEST-CPU: the commands that run programs on the host. The server's script text and command
// lines run as sent (that is what these commands are for; their switches and the address filter
// restrict them); the configured scripts run through /bin/sh with every word from outside quoted.
#include "commands/scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutils.h"
#include "base/handles.h"
#include "base/process.h"
#include "commands/files.h"      // RefuseDisabledTest
#include "config/config_file.h"  // ToStdString, FromStdString
#include "config/output.h"
#include "config/settings.h"
#include "crypto/sha256.h"

namespace {

constexpr int kTempPathBytes = 512;
constexpr int kLineBytes = 512;
// The most bytes of output lines one reply carries, as much as the largest request.
constexpr size_t kMaxOutputBytes = 1 << 20;
constexpr mode_t kScriptMode = 0700;
constexpr mode_t kOutputMode = 0600;

// A temporary file this request created; removed when the request is done with it, or by the
// agent's stop while the request still runs.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (path[0] != '\0') RemoveRunFile(path);
  }
  // Creates path exclusively (never through an existing name or link), readable and writable
  // by the owner only; the open descriptor, or -1 (path is then forgotten).
  UniqueFd Create() {
    UniqueFd fd(CreateRunFile(path, kOutputMode));
    if (fd.Get() < 0) path[0] = '\0';
    return fd;
  }
  // Gives the created file exactly mode, whatever the umask took away.
  static bool SetMode(const UniqueFd& fd, mode_t mode) { return ::fchmod(fd.Get(), mode) == 0; }
  // Create and SetMode in one; false when either fails (the file then goes with this object).
  bool CreateWithMode(mode_t mode) {
    UniqueFd fd = Create();
    return fd.Get() >= 0 && SetMode(fd, mode);
  }

  char path[kTempPathBytes] = {};
};

// The first line of up to kLineBytes - 1 bytes of file; false at its end.
bool ReadLine(FILE* file, String& line) {
  char buf[kLineBytes];
  if (std::fgets(buf, sizeof(buf), file) == nullptr) return false;
  line = buf;
  return true;
}

bool BeginsWithScriptRes(const String& line) { return line.Search("scriptres:", 0, 0) == 1; }

// Appends line and CR LF to text unless text would grow past kMaxOutputBytes; false then. A
// script that floods its output cannot make a reply that no client takes, nor exhaust memory.
bool AppendLine(std::string& text, const String& line) {
  if (text.size() + static_cast<size_t>(line.Length()) + 2 > kMaxOutputBytes) return false;
  text.append(line.Data(), static_cast<size_t>(line.Length())).append("\r\n");
  return true;
}

// The result line (the first that begins with "scriptres:", else the last non-empty one) and
// the first wanted non-empty lines, each trimmed and followed by CR LF.
void ReadScriptResults(FILE* file, int wanted, String& result, std::string& lines) {
  for (String line; ReadLine(file, line);) {
    if (line.Trim().Length() == 0) continue;
    if (wanted > 0) wanted = AppendLine(lines, line) ? wanted - 1 : 0;
    if (!BeginsWithScriptRes(result)) result = line;
    if (BeginsWithScriptRes(result) && wanted == 0) return;
  }
}

// Seconds to milliseconds for the runner, kept inside the range of an int.
int SecondsToMs(int seconds) {
  long long ms = static_cast<long long>(seconds) * 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

// Writes text into the fresh script file; "" or the reply text of the failure.
const char* WriteScript(TempFile& script, const String& text) {
  if (!gettempfilename(script.path, sizeof(script.path), nullptr)) return "Cannot get temp file";
  UniqueFd fd = script.Create();
  if (fd.Get() < 0) return "Cannot create temp file";
  const char* data = text.Data();
  for (size_t left = static_cast<size_t>(text.Length()); left > 0;) {
    ssize_t n = ::write(fd.Get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "cannot create temp file";
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (!TempFile::SetMode(fd, kScriptMode)) return "Cannot set exec flag for script";
  return "";
}

void RefuseOperation(JEVReply& reply) { reply.SetResult("600") += "operation is not allowed"; }

// The runs of TEST-ExternalPrg and ACT-ExternalCmd: only a command line that the programs list
// allows runs; refuse gives any other its command's refusal.
void RunExternal(const CXRequest& parameters, const char* workDir, int timeoutMs,
                 const AllowLists& lists, const ThreadParams& connection, void (*refuse)(JEVReply&),
                 JEVReply& reply) {
  String command = parameters.GetParam(1, 1);
  if (command.Length() == 0) {
    reply.SetResult("501") += "Command line to execute is not specified";
    return;
  }
  command.SetZero();
  if (!ProgramAllowed(lists, command.Data())) {
    showmessage("Command line not in the programs list refused: %s\n", connection.peer, MsgBad, 1,
                command.Data());
    refuse(reply);
    return;
  }
  int exitCode = 0;
  String err;
  if (!SystemEx(command.Data(), workDir, timeoutMs, exitCode, err)) {
    reply.SetResult("301") += err;
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(exitCode);
}

// One configured script: its setting's name in the texts, and its path.
struct ConfiguredScript {
  const char* label;
  String path;
};

// 1 when the script is set and names an existing regular file; else 0 with "301" replied.
int CheckScript(const ConfiguredScript& script, JEVReply& reply) {
  if (script.path.Length() == 0) {
    (reply.SetResult("301") += script.label) += " script is not speified";
    return 0;
  }
  String path = script.path;
  path.SetZero();
  if (!FileExists(path.Data())) {
    (reply.SetResult("301") += script.label) += " script doesn't exist";
    return 0;
  }
  return 1;
}

// Runs the checked script through the shell (with arg as its one argument when not null), all
// its output into output, and opens that file; null with "301" replied on failure.
UniqueFile RunScript(const ConfiguredScript& script, const String* arg, TempFile& output,
                     JEVReply& reply) {
  const std::string name = "tmpjev-" + std::to_string(GetUniqueThreadID()) + ".txt";
  // The name is this thread's own: a file left under it by an earlier process goes.
  if (gettempfilename(output.path, sizeof(output.path), name.c_str())) ::unlink(output.path);
  if (output.path[0] == '\0' || !output.CreateWithMode(kOutputMode)) {
    reply.SetResult("301") += "cannot get temp file";
    return nullptr;
  }
  // Standard output, standard error and descriptor 3 share the one file, in the order written.
  // The script is started directly, as the shell would start it; only one that cannot be run
  // goes through the shell, which then writes why into the file.
  std::vector<std::string> words{ToStdString(script.path)};
  if (arg != nullptr) words.push_back(ToStdString(*arg));
  int status = RunWithOutput(std::move(words), output.path);
  if (status == kNotRun) {
    String command = QuoteShellWord(script.path);
    if (arg != nullptr) (command += " ") += QuoteShellWord(*arg);
    ((command += " 1>") += QuoteShellWord(output.path)) += " 2>&1 3>&1";
    command.SetZero();
    status = RunShellCommand(command.Data());
  }
  if (status == -1) {
    reply.SetResult("301") += "Cannot execute script";
    return nullptr;
  }
  UniqueFile file(std::fopen(output.path, "re"));
  if (!file) reply.SetResult("301") += "Cannot get script results";
  return file;
}

}  // namespace

String ScriptFileText(const String& decoded) { return decoded.ReplaceAll("\r\n", "\n", 1); }

std::string ScriptDigest(const String& text) {
  return Sha256Hex(Sha256Of(text.Data(), static_cast<size_t>(text.Length())));
}

void ProcessTest_ShellScript(const CXRequest& parameters, JEVReply& reply,
                             const ThreadParams& connection) {
  const std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!settings->shellscript) {
    RefuseDisabledTest(reply);
    return;
  }
  const String pattern = parameters.GetParam(1, 1);
  const String text = ScriptFileText(jevDecodeStrings(parameters.GetParam(2, 1)));
  String scriptParams = jevDecodeStrings(parameters.GetParam(3, 1));
  scriptParams.SetZero();
  const int timeoutMs = SecondsToMs(jevDecodeInt(parameters.GetParam(4, 1)));
  const int wanted = jevDecodeInt(parameters.GetParam(5, 1));
  const AllowLists& lists = *settings->allowLists;
  const std::string digest = ScriptDigest(text);
  if (!ScriptDigestAllowed(lists, digest)) {
    showmessage("Shell script not in the scripts list refused: %s\n", connection.peer, MsgBad, 1,
                digest.c_str());
    RefuseDisabledTest(reply);
    return;
  }

  TempFile script;
  if (const char* failure = WriteScript(script, text); *failure != '\0') {
    reply.SetResult("301") += failure;
    return;
  }
  TempFile output;
  if (!gettempfilename(output.path, sizeof(output.path), nullptr) ||
      !output.CreateWithMode(kOutputMode)) {
    reply.SetResult("301") += "Cannot get temp file";
    return;
  }
  String command =
      pattern.ReplaceAll("%script%", script.path, 0).ReplaceAll("%params%", scriptParams.Data(), 0);
  command.SetZero();
  if (!ScriptCommandAllowed(lists, pattern, script.path, scriptParams.Data())) {
    showmessage("Shell script command line not in the programs list refused: %s\n", connection.peer,
                MsgBad, 1, command.Data());
    RefuseDisabledTest(reply);
    return;
  }
  // A pause before the start lets a descriptor of the script that a concurrent fork inherited
  // be closed, so that starting the script itself does not fail as busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(90));
  int exitCode = 0;
  String err;
  if (!SystemEx2(command.Data(), nullptr, nullptr, output.path, output.path, timeoutMs, exitCode,
                 err)) {
    (reply.SetResult("301") += "Script execution error: ") += err;
    return;
  }
  UniqueFile file(std::fopen(output.path, "re"));
  if (!file) {
    reply.SetResult("301") += "Cannot get script results";
    return;
  }
  String result;
  std::string lines;
  ReadScriptResults(file.get(), wanted, result, lines);
  reply.SetResult("200");
  reply.AddStringParam(result, 1);
  reply.AddStringParam(FromStdString(lines), 1);
}

void ProcessTest_External(const CXRequest& parameters, JEVReply& reply,
                          const ThreadParams& connection) {
  const std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!settings->external) {
    RefuseDisabledTest(reply);
    return;
  }
  int timeoutMs = 0;
  if (!jevDecodeInt(parameters.GetParam(4, 1), &timeoutMs)) {
    reply.SetResult("501") += "Wrong parameter";
    return;
  }
  RunExternal(parameters, nullptr, timeoutMs, *settings->allowLists, connection, RefuseDisabledTest,
              reply);
}

void ProcessAct_ExternalCmd(const CXRequest& parameters, JEVReply& reply,
                            const ThreadParams& connection) {
  const std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!settings->executeaction) {
    RefuseOperation(reply);
    return;
  }
  String workDir = parameters.GetParam(2, 1);
  workDir.SetZero();
  int number = 0;
  int timeoutMs = 0;
  if (!jevDecodeInt(parameters.GetParam(3, 1), &number) ||
      !jevDecodeInt(parameters.GetParam(4, 1), &timeoutMs)) {
    reply.SetResult("501") += "Wrong parameter";
    return;
  }
  RunExternal(parameters, workDir.Length() > 0 ? workDir.Data() : nullptr, timeoutMs,
              *settings->allowLists, connection, RefuseOperation, reply);
}

void ProcessInfo_ProcessesList(const CXRequest&, JEVReply& reply) {
  const std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!settings->process) {
    RefuseDisabledTest(reply);
    return;
  }
  const ConfiguredScript script{"ProcList", settings->proclistscript};
  TempFile output;
  if (!CheckScript(script, reply)) return;
  UniqueFile file = RunScript(script, nullptr, output, reply);
  if (!file) return;
  std::string list;
  for (String line; ReadLine(file.get(), line);) {
    if (line.Length() > 0 && line[line.Length()] == '\n') line.SetLength(line.Length() - 1);
    if (line.Length() > 0 && !AppendLine(list, line)) break;
  }
  reply.SetResult("200");
  reply.AddStringParam(FromStdString(list), 1);
}

void ProcessTest_Process(const CXRequest& parameters, JEVReply& reply) {
  const std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!settings->process) {
    RefuseDisabledTest(reply);
    return;
  }
  const ConfiguredScript script{"ProcCnt", settings->proccntscript};
  if (!CheckScript(script, reply)) return;
  String name = parameters.GetParam(2, 1);
  // The shell sees a C string: a name is taken up to a zero byte, so that the byte cannot cut
  // the command line inside the name's quotes.
  name.SetZero();
  name = String(name.Data());
  if (name.Length() == 0) {
    reply.SetResult("501") += "Name of the process is not specified";
    return;
  }
  TempFile output;
  UniqueFile file = RunScript(script, &name, output, reply);
  if (!file) return;
  int count = 0;
  if (std::fscanf(file.get(), "%d", &count) != 1) {
    reply.SetResult("301") += "Script error";
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(count);
}

void ProcessTest_CPU(const CXRequest&, JEVReply& reply) {
  const std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!settings->cpuusage) {
    RefuseDisabledTest(reply);
    return;
  }
  const ConfiguredScript script{"CPUUsage", settings->cpuusagescript};
  if (!CheckScript(script, reply)) return;
  TempFile output;
  UniqueFile file = RunScript(script, nullptr, output, reply);
  if (!file) return;
  float usage = 0;
  if (std::fscanf(file.get(), "%f", &usage) != 1) {
    reply.SetResult("301") += "Script error";
    return;
  }
  reply.SetResult("200");
  reply.AddRealParam(usage);
}
