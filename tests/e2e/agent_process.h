// Runs the built agent on a free loopback port with a generated configuration in the test's
// temporary directory, and talks to it through the client library.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "protocol/client.h"
#include "support/temp_dir.h"

class AgentTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes jev.cfg (password, port, jevpath and the extra lines) and starts "jev -i jev.cfg"
  // (or "jev -d" when daemon) from agentPath, waiting until the port answers. Fails the test
  // otherwise.
  void StartAgent(const std::string& extra = "", bool daemon = false);
  // Starts the agent again on the jev.cfg that is there (port as before), waiting until the port
  // answers.
  void LaunchAgent(bool daemon = false);
  // Ends the agent started here: SIGTERM, then SIGKILL when it lingers. Bounded.
  void StopAgent();
  // Waits at most ms for the interactive agent to exit; its exit code, or -1 (still running or
  // killed by a signal).
  int WaitForExit(int ms);

  // One request; the reply's lines (code first) or an empty list when there was none.
  ExchangeStatus Send(const std::string& command, const std::vector<std::string>& params,
                      ClientReply& reply, int port = 0);
  std::vector<std::string> Ask(const std::string& command,
                               const std::vector<std::string>& params = {}, int port = 0);
  // Sends raw bytes in pieces of piece bytes (pauseMs between them) and reads until the agent
  // answers or closes. The reply bytes, if any, go to answer.
  ExchangeStatus SendRaw(const String& bytes, int piece, int pauseMs, String& answer,
                         int timeoutMs = 8000);
  // The agent's console output so far.
  std::string Console() const { return ReadFile("agent.out"); }

  std::string password = TestPassword();  // this agent's own
  std::string agentPath;  // the executable to run, also the jevpath; empty: the built agent
  // "NAME=value" entries added to the agent's environment, such as JEV_TEST_LIMIT_MS=2000 (the
  // one-minute caps of a connection shortened to 2 s; builds with the tests only).
  std::vector<std::string> agentEnv;
  int port = 0;
  // The agent's address that the requests go to; "::1" for an agent that listens on IPv6.
  std::string address = "127.0.0.1";
  pid_t pid = -1;     // the interactive agent (our child) or the daemon
  bool child = true;  // pid is our child (interactive mode)
};

// The bytes of the built agent, small enough for an upgrade transfer: a build whose debug
// information takes it past the transfer's size limit (a sanitizer build) comes without it, and
// one that is too large even so is replaced by a small executable that starts the built agent.
std::string SendableAgent();

// The lines of a reply, result code first, without the final CR.
std::vector<std::string> ReplyLines(const ClientReply& reply);
// "name=value" lines: the value of name, or "<missing>".
std::string ValueOf(const std::vector<std::string>& lines, const std::string& name);
