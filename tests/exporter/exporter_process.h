// Runs the built jev-exporter as the test's child on a free loopback port and asks it over
// HTTP.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The built exporter, found through JEV_BINARY_DIR.
std::string ExporterBinary();

// Starts argv[0] with argv as the test's child, its output going to logPath. The pid, or -1.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::string& logPath);
// Ends the child pid: SIGTERM, then SIGKILL when it lingers; bounded. Sets pid to -1.
void StopChild(pid_t& pid);

// One more agent for tests that need several: "jev -i" on a free loopback port with its own
// password and a configuration in dir.
struct AgentChild {
  ~AgentChild() { StopChild(pid); }
  // Starts the agent and waits until it answers. false when it does not.
  bool Start(const std::string& dir);

  std::string password;
  int port = 0;
  pid_t pid = -1;
};

class ExporterProcess {
 public:
  ~ExporterProcess() { Stop(); }
  // Starts the exporter with args and --web.listen-address 127.0.0.1:<free port>, its output
  // going to logPath, and waits until it answers. false (and the process ended) when it does not.
  bool Start(const std::vector<std::string>& args, const std::string& logPath);
  // SIGTERM, then SIGKILL when it lingers; bounded.
  void Stop();
  // GET path (with headers); the status, or -1 when no answer came. body gets the answer.
  int Get(const std::string& path, std::string& body, const httplib::Headers& headers = {},
          int timeoutSec = 30) const;

  int port = 0;
  pid_t pid = -1;
};
