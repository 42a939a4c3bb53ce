#include "agent_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/dzstring.h"
#include "crypto/twofish.h"
#include "protocol/client.h"
#include "support/temp_dir.h"

namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string AgentConfig(int port, const std::string& password, const std::string& extra) {
  std::ostringstream cfg;
  cfg << "host=127.0.0.1\nport=" << port << "\npassword=" << password
      << "\njevpath=" << AgentBinary() << "\ntimeout=4000\n"
      << extra;
  return cfg.str();
}

AgentProcess::AgentProcess(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string path = AgentBinary();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(in, STDIN_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool AgentProcess::ReadSome(int timeoutMs) {
  if (out_ < 0) return false;
  pollfd pfd{out_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof(buf));
  if (n <= 0) {
    close(out_);
    out_ = -1;
    return false;
  }
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool AgentProcess::WaitForOutput(const std::string& text, int timeoutMs, std::size_t from) {
  long long end = NowMs() + timeoutMs;
  while (output_.find(text, from) == std::string::npos) {
    long long left = end - NowMs();
    if (left <= 0 || out_ < 0) return false;
    ReadSome(static_cast<int>(left));
  }
  return true;
}

int AgentProcess::WaitForExit(int timeoutMs) {
  long long end = NowMs() + timeoutMs;
  while (out_ >= 0 && NowMs() < end) ReadSome(static_cast<int>(end - NowMs()));
  while (NowMs() < end) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int RunAgent(const std::vector<std::string>& args, std::string& output, int timeoutMs) {
  AgentProcess agent(args);
  int code = agent.WaitForExit(timeoutMs);
  output = agent.Output();
  return code;
}

std::string Request(int port, const std::string& password, const std::string& command,
                    const std::vector<std::string>& lines, int timeoutMs) {
  Twofish_initialise();
  TStrList params;
  for (const std::string& line : lines) params.Add(line.c_str());
  ClientReply reply;
  String err;
  ExchangeStatus status =
      ExchangeRequest("127.0.0.1", port, password.c_str(),
                      ComposeRequestText(command.c_str(), params), timeoutMs, reply, err);
  if (status != ExchangeStatus::kReplyReceived) return "";
  return ToStd(reply.text);
}

bool WaitForProcessGone(pid_t pid, int timeoutMs) {
  long long end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A daemon is not our child: once it has ended it may stay a zombie of whoever adopted it.
    std::string line = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) content.append(buf, static_cast<size_t>(n));
  close(fd);
  return content;
}

std::string InheritableDescriptors(pid_t pid) {
  std::string found;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return "cannot read " + dir;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd <= 2) continue;
    std::string info =
        ReadWholeFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::size_t at = info.find("flags:");
    if (at == std::string::npos) continue;
    unsigned long flags = strtoul(info.c_str() + at + 6, nullptr, 8);
    if (flags & O_CLOEXEC) continue;
    char target[512] = {};
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    found += std::to_string(fd) + " -> " + (n > 0 ? target : "?") + "\n";
  }
  closedir(d);
  return found;
}

bool CommandLineContains(pid_t pid, const std::string& text) {
  return ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos;
}
