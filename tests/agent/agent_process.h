// Running the built agent from a test: start it with arguments, read its console output with
// bounded waits, and stop only the processes the test started.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// A configuration file text for a loopback agent.
std::string AgentConfig(int port, const std::string& password, const std::string& extra = "");

// The agent started as a child process; stdout and stderr go to one pipe.
class AgentProcess {
 public:
  explicit AgentProcess(const std::vector<std::string>& args);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Reads output until it contains text at or after byte from (true), or timeoutMs passes or
  // the output ends (false).
  bool WaitForOutput(const std::string& text, int timeoutMs, std::size_t from = 0);
  // Reads output until the pipe closes and the child exits; its exit code, or -1 after timeoutMs
  // (the child is then killed).
  int WaitForExit(int timeoutMs);
  const std::string& Output() const { return output_; }
  pid_t Pid() const { return pid_; }

 private:
  bool ReadSome(int timeoutMs);

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

// Runs the agent to its end (at most timeoutMs); returns its exit code and fills output.
int RunAgent(const std::vector<std::string>& args, std::string& output, int timeoutMs = 10000);

// Sends one request to 127.0.0.1:port and returns the reply text ("" when there is none).
std::string Request(int port, const std::string& password, const std::string& command,
                    const std::vector<std::string>& params = {}, int timeoutMs = 5000);

// Waits until pid is gone (kill(pid, 0) fails), at most timeoutMs.
bool WaitForProcessGone(pid_t pid, int timeoutMs);
// The whole content of path; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// The descriptors above 2 of process pid that are not close-on-exec, as "fd -> target" lines.
std::string InheritableDescriptors(pid_t pid);
// True when /proc/pid/cmdline contains text.
bool CommandLineContains(pid_t pid, const std::string& text);
