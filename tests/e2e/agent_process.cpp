#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/twofish.h"

namespace {

std::vector<std::string> SplitLines(const String& text) {
  std::vector<std::string> lines;
  std::string all = ToStd(text);
  size_t start = 0;
  for (size_t lf; (lf = all.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(all.substr(start, lf - start));
  }
  if (start < all.size()) lines.push_back(all.substr(start));
  return lines;
}

// The largest executable an upgrade transfer takes, less room for the tests' own additions.
constexpr std::uintmax_t kSendableBytes = 10485759 - 65536;

}  // namespace

std::string SendableAgent() {
  static const std::string bytes = [] {
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      return content.str();
    };
    std::string all = read(UploadableAgentBinary());
    if (all.size() <= kSendableBytes) return all;
    // Too large even without its debug information: a small executable that starts the built
    // agent (built beside the tests).
    std::string launcher = AgentBinary();
    launcher.replace(launcher.rfind("/src/agent/jev"), std::string::npos,
                     "/tests/e2e/agent_launcher");
    return read(launcher);
  }();
  return bytes;
}

void AgentTest::SetUp() {
  TempDirTest::SetUp();
  Twofish_initialise();
}

void AgentTest::TearDown() {
  StopAgent();
  TempDirTest::TearDown();
}

void AgentTest::StartAgent(const std::string& extra, bool daemon) {
  const std::string bin = agentPath.empty() ? AgentBinary() : agentPath;
  ASSERT_EQ(::access(bin.c_str(), X_OK), 0) << bin << " (set JEV_BINARY_DIR)";
  port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  WriteFile("jev.cfg", "password=" + password + "\nport=" + std::to_string(port) +
                           "\njevpath=" + bin + "\nhost=127.0.0.1\ntmpdir=" + Dir() + "\n" + extra);
  LaunchAgent(daemon);
}

void AgentTest::LaunchAgent(bool daemon) {
  const std::string bin = agentPath.empty() ? AgentBinary() : agentPath;
  std::string cfg = PathOf("jev.cfg");
  std::string out = PathOf("agent.out");
  std::vector<std::string> env = agentEnv;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t started = ::fork();
  ASSERT_GE(started, 0);
  if (started == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const char* mode = daemon ? "-d" : "-i";
    ::execle(bin.c_str(), bin.c_str(), mode, cfg.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  pid = started;
  child = !daemon;
  if (daemon) {
    int status = 0;
    ASSERT_EQ(::waitpid(started, &status, 0), started);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Console();
    pid = -1;
    for (int i = 0; i < 100 && pid < 0; ++i) {
      std::ifstream in(PathOf("jev.pid"));
      long value = 0;
      if (in >> value && value > 0) {
        pid = static_cast<pid_t>(value);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_GT(pid, 0) << "no pid file";
    // Only a process running our agent binary is ours to stop later.
    std::error_code ec;
    std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe != std::filesystem::canonical(bin, ec)) {
      pid = -1;
      FAIL() << "the pid file names a process that is not the agent";
    }
  }
  for (int i = 0; i < 100; ++i) {
    ClientReply reply;
    if (Send("GetInfo", {}, reply) == ExchangeStatus::kReplyReceived) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the agent does not answer:\n" << Console();
}

int AgentTest::WaitForExit(int ms) {
  if (pid <= 0 || !child) return -1;
  for (int waited = 0; waited <= ms; waited += 20) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void AgentTest::StopAgent() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (child) {
    if (WaitForExit(3000) == -1 && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } else {
    for (int i = 0; i < 150 && ::kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid = -1;
}

// Generous: under the sanitizers, on a machine busy with other tests, a request near the size
// limit takes seconds to encrypt and decrypt. An agent that does not answer is still caught.
constexpr int kExchangeTimeoutMs = 20000;

ExchangeStatus AgentTest::Send(const std::string& command, const std::vector<std::string>& params,
                               ClientReply& reply, int toPort) {
  TStrList list;
  for (const std::string& p : params) list.Add(FromStd(p));
  String err;
  return ExchangeRequest(address.c_str(), toPort ? toPort : port, FromStd(password),
                         ComposeRequestText(FromStd(command), list), kExchangeTimeoutMs, reply,
                         err);
}

std::vector<std::string> AgentTest::Ask(const std::string& command,
                                        const std::vector<std::string>& params, int toPort) {
  ClientReply reply;
  if (Send(command, params, reply, toPort) != ExchangeStatus::kReplyReceived) return {};
  return ReplyLines(reply);
}

std::vector<std::string> ReplyLines(const ClientReply& reply) {
  return SplitLines(reply.text.Copy(1, reply.text.Length() - 1));  // without the final CR
}

ExchangeStatus AgentTest::SendRaw(const String& bytes, int piece, int pauseMs, String& answer,
                                  int timeoutMs) {
  ClientConnection conn;
  String err;
  answer = "";
  if (!conn.Connect(address.c_str(), port, timeoutMs, err)) return ExchangeStatus::kFailed;
  for (int pos = 1; pos <= bytes.Length(); pos += piece) {
    int n = std::min(piece, bytes.Length() - pos + 1);
    if (conn.SendAll(bytes.Copy(pos, n), err) != 1) break;
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return conn.ReadReply(answer, err);
}

std::string ValueOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<missing>";
}
