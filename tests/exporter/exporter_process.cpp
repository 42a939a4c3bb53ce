#include "exporter_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "protocol/client.h"
#include "support/temp_dir.h"

std::string ExporterBinary() {
  const char* dir = std::getenv("JEV_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tools/exporter/jev-exporter";
}

pid_t SpawnChild(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t started = ::fork();
  if (started == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return started;
}

void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool AgentChild::Start(const std::string& dir) {
  password = TestPassword();
  port = FreeLoopbackPort();
  if (port == 0) return false;
  std::ofstream cfg(dir + "/jev.cfg");
  cfg << "password=" << password << "\nport=" << port << "\njevpath=" << AgentBinary()
      << "\nhost=127.0.0.1\ntmpdir=" << dir << "\n";
  cfg.close();
  pid = SpawnChild({AgentBinary(), "-i", dir + "/jev.cfg"}, dir + "/agent.out");
  if (pid < 0) return false;
  TStrList none;
  for (int i = 0; i < 200; ++i) {
    ClientReply reply;
    String err;
    if (ExchangeRequest("127.0.0.1", port, FromStd(password), ComposeRequestText("GetInfo", none),
                        2000, reply, err) == ExchangeStatus::kReplyReceived) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  StopChild(pid);
  return false;
}

bool ExporterProcess::Start(const std::vector<std::string>& args, const std::string& logPath) {
  port = FreeLoopbackPort();
  if (port == 0) return false;
  std::vector<std::string> all = {ExporterBinary()};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--web.listen-address=127.0.0.1:" + std::to_string(port));
  pid = SpawnChild(all, logPath);
  if (pid < 0) return false;
  for (int i = 0; i < 200; ++i) {
    std::string body;
    if (Get("/", body, {}, 2) == 200) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

void ExporterProcess::Stop() { StopChild(pid); }

int ExporterProcess::Get(const std::string& path, std::string& body,
                         const httplib::Headers& headers, int timeoutSec) const {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(timeoutSec, 0);
  client.set_read_timeout(timeoutSec, 0);
  auto res = client.Get(path.c_str(), headers);
  if (!res) return -1;
  body = res->body;
  return res->status;
}
