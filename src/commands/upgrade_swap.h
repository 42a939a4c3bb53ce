// Around the swap of an upgrade: the check that the received file is a working agent, the copy
// of the running executable kept until the new agent answers, and the watcher that puts the old
// executable back and starts it again when the new agent does not come up.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/dzstring.h"

// The suffix of the copy of the running executable (beside it, owner-only) that an upgrade keeps
// until the new agent answers.
extern const char kOldAgentSuffix[];
// The environment variable through which a rolled-back upgrade tells the old agent why.
inline constexpr char kUpgradeFailureVariable[] = "JEV_UPGRADE_FAILED";
// How long the new agent has to answer on its port before the upgrade is rolled back.
inline constexpr int kNewAgentAnswerMs = 10000;

// Whether the file at path can replace the running agent: an ELF executable of the running
// executable's class, byte order and machine that, run with the sole argument --version, ends
// within a few seconds with status 0 after printing "jev X.Y.Z (agent version V)", V being this
// agent's protocol version. It is run from a copy beside the agent's path (the jevpath setting
// with ".upd"), which the upgrade script then renames over the agent. 1, or 0 with why set.
int CheckNewAgent(const String& path, String& why);

// Copies the executable at agentPath to agentPath + kOldAgentSuffix with mode 0700, replacing a
// copy that an earlier upgrade left (only a regular file of this user). 1, or 0 with why set and
// no copy left.
int KeepOldAgent(const String& agentPath, String& why);
// Deletes the copies beside the agent that CheckNewAgent and KeepOldAgent made (only regular
// files of this user): for an upgrade that does not go ahead, and by an agent that listens,
// which so tells an upgrade's watcher that the new agent has taken over.
void DropUpgradeCopies(const String& agentPath);

// Deletes the upgrade files (the new executable and the script) that a stop in the middle of
// an upgrade left in the temporary directory: only regular files of this user.
void RemoveStaleUpgradeFiles();

// The reason that a rolled-back upgrade handed to this image, taken out of the environment;
// empty when there is none. Called before any thread starts.
String TakeUpgradeFailure();

// What the watcher needs, prepared before the swap: after the fork it makes system calls only.
struct UpgradeWatch {
  sockaddr_storage address{};  // where the new agent will listen
  socklen_t addressLength = 0;
  std::string probe;                 // a GetInfo request under the password
  std::string agentPath;             // the path the new executable is installed at
  std::string oldAgentPath;          // the copy of the old one (owner-only)
  std::string rollbackPath;          // the copy while a roll-back puts it back
  mode_t agentMode = 0700;           // the old one's permission bits, given back with it
  std::string arguments;             // the agent's arguments after the first, each ended by NUL
  std::vector<char*> argv;           // the agent's own argument vector, null-ended
  std::vector<std::string> envText;  // the environment with the failure reason
  std::vector<char*> env;
  pid_t agentPid = 0;  // the process the script and then the new agent run in
  int answerMs = kNewAgentAnswerMs;
};

// Prepares the watch of the agent at agentPath that will listen where listenFd listens now (an
// address of any host taken as the loopback address of its family). 1, or 0 with why set.
int PrepareUpgradeWatch(int listenFd, const String& agentPath, char** argv, char** envp,
                        UpgradeWatch& watch, String& why);
// Starts the watcher: a process that asks the new agent for GetInfo until it answers (or closes
// the connection, as the address filter does), at most watch.answerMs, and then deletes the old
// copy; it also ends when the copy is gone, as the new agent deletes it once it listens. When no
// answer comes, it kills the new agent (the process the script ran in, and any
// process of the new executable with the agent's arguments), puts the old copy back at the
// agent's path and becomes the old agent, started with the same arguments and the reason in
// kUpgradeFailureVariable. The watcher's pid, or -1.
pid_t StartUpgradeWatch(const UpgradeWatch& watch);
// Ends a watcher whose upgrade did not start.
void StopUpgradeWatch(pid_t watcher);
