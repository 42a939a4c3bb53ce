// Start-up through the real executable: the console lines in order, the port probe, QUIT and
// ReloadApp in interactive mode, daemon mode with its locked pid file and its word to a service
// manager.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/handles.h"
#include "protocol/client.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

// A password of this test program's own: a request that reaches another test's agent fails.
const std::string kPassword = TestPassword();

class AgentStartup : public TempDirTest {};

// Reads the pid the file holds; 0 while it holds none.
pid_t ReadPid(const std::string& path) {
  return static_cast<pid_t>(atol(ReadWholeFile(path).c_str()));
}

pid_t WaitForPid(const std::string& path, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    pid_t pid = ReadPid(path);
    if (pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The pid a re-executed daemon writes into path in place of old; old when none comes in time.
pid_t WaitForNewPid(const std::string& path, pid_t old, int timeoutMs) {
  pid_t pid = ReadPid(path);
  for (int waited = 0; waited < timeoutMs && (pid <= 0 || pid == old); waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid = ReadPid(path);
  }
  return pid > 0 ? pid : old;
}

bool WaitForFileText(const std::string& path, const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (ReadWholeFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The parent process id of pid from /proc; 0 when pid is gone.
pid_t ParentOf(pid_t pid) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  return static_cast<pid_t>(atol(stat.c_str() + close + 4));
}

// A datagram socket in the test directory standing in for the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return;
    path.copy(addr.sun_path, path.size());
    bound_ = bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool Bound() const { return bound_; }
  // The next datagram, or "" after timeoutMs.
  std::string Next(int timeoutMs) {
    pollfd pfd{fd_.Get(), POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return "";
    char buffer[256];
    ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

// Kills a daemon this test started, after making sure the pid still is that daemon.
void StopDaemon(pid_t pid, const std::string& cfg) {
  if (pid > 0 && CommandLineContains(pid, cfg)) {
    kill(pid, SIGKILL);
    WaitForProcessGone(pid, 2000);
  }
}

TEST_F(AgentStartup, InteractiveStartPrintsItsLinesInOrderAndQuitEndsWithZero) {
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  AgentProcess agent({"-i", "-vd", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  const char* kLines[] = {
      "Command line checking .. Ok\nSettings checking .. Ok\n",
      "CPU testing .. Ok\nstat.size: 8\nsrec.size: 8\nint64 = long long\n",
      "Basic encyption checking .. Ok\nJEV encyption checking .. Ok\n",
      "Sock testing .. Ok\n",
      "]\t jev\t\t Listening...\n",
  };
  std::size_t at = 0;
  for (const char* line : kLines) {
    std::size_t found = agent.Output().find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << agent.Output();
    at = found;
  }

  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_EQ(agent.WaitForExit(5000), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("Terminate request received. Terminating..\n"), std::string::npos);
}

TEST_F(AgentStartup, ReloadAppAnswersThenReExecutesTheSameProcess) {
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  AgentProcess agent({"-i", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  EXPECT_EQ(Request(port, kPassword, "ReloadApp"), "200\nOk\n\r");
  ASSERT_TRUE(agent.WaitForOutput("Reload request received. Executing..\n", 5000));
  std::size_t reload = agent.Output().find("Reload request received");
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000, reload)) << agent.Output();
  std::string after = agent.Output().substr(reload);
  EXPECT_NE(after.find("Command line checking .. Ok\nSettings checking .. Ok\n"), std::string::npos)
      << after;

  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_EQ(agent.WaitForExit(5000), 0) << agent.Output();
}

// A socket handed over in JEV_LISTEN_FD that cannot serve (not a number, not a listening socket,
// not an internet socket) is left alone: the agent opens its configured port itself.
TEST_F(AgentStartup, AHandedOverSocketThatCannotServeIsIgnored) {
  int notListeningPort = FreeLoopbackPort();
  int tcpFd = socket(AF_INET, SOCK_STREAM, 0);  // inherited: no close-on-exec
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(notListeningPort));
  const int one = 1;
  setsockopt(tcpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(tcpFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd tcp(tcpFd);
  UniqueFd local(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un unixAddr{};
  unixAddr.sun_family = AF_UNIX;
  const std::string unixPath = PathOf("s");
  ASSERT_LT(unixPath.size(), sizeof unixAddr.sun_path);
  unixPath.copy(unixAddr.sun_path, unixPath.size());
  ASSERT_EQ(bind(local.Get(), reinterpret_cast<sockaddr*>(&unixAddr), sizeof unixAddr), 0);
  ASSERT_EQ(listen(local.Get(), 4), 0);

  struct Case {
    const char* what;
    std::string value;
  };
  const Case kCases[] = {
      {"not a number", "3x"},
      {"standard error", "2"},
      {"a socket that does not listen", std::to_string(tcp.Get())},
      {"a local socket", std::to_string(local.Get())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int port = FreeLoopbackPort();
    std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
    setenv("JEV_LISTEN_FD", c.value.c_str(), 1);
    AgentProcess agent({"-i", cfg});
    unsetenv("JEV_LISTEN_FD");
    ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();
    EXPECT_EQ(Request(port, kPassword, "NoSuchCommand").substr(0, 4), "500\n");
    // Nothing listens on the socket that was not listening.
    EXPECT_EQ(Request(notListeningPort, kPassword, "NoSuchCommand", {}, 1000), "");
    EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
    EXPECT_EQ(agent.WaitForExit(5000), 0) << agent.Output();
  }
}

// ReloadApp hands the listening socket to the new image, which keeps it only while the file
// still names its port and address: after an edit it opens the new ones and the old port closes.
TEST_F(AgentStartup, ReloadAppAfterAnEditedPortOrHostOpensTheNewOne) {
  struct Case {
    const char* host;
    bool newPort;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.host);
    int port = FreeLoopbackPort();
    int next = c.newPort ? FreeLoopbackPort() : port;
    std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
    AgentProcess agent({"-i", cfg});
    ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();
    std::string edited = AgentConfig(next, kPassword);
    edited.replace(edited.find("host=127.0.0.1"), 14, std::string("host=") + c.host);
    WriteFile("jev.cfg", edited);

    EXPECT_EQ(Request(port, kPassword, "ReloadApp"), "200\nOk\n\r");
    ASSERT_TRUE(agent.WaitForOutput("Reload request received. Executing..\n", 5000));
    std::size_t reload = agent.Output().find("Reload request received");
    ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000, reload)) << agent.Output();
    // The old socket went with the old image: nothing answers there now.
    EXPECT_EQ(Request(port, kPassword, "NoSuchCommand", {}, 1000), "");
    ClientReply reply;
    String err;
    TStrList none;
    ASSERT_EQ(ExchangeRequest(c.host, next, FromStd(kPassword), ComposeRequestText("QUIT", none),
                              5000, reply, err),
              ExchangeStatus::kReplyReceived)
        << ToStd(err) << agent.Output();
    EXPECT_EQ(ToStd(reply.code), "200");
    EXPECT_EQ(agent.WaitForExit(5000), 0) << agent.Output();
  }
}

TEST_F(AgentStartup, SighupMakesTheDaemonReadItsFileAgain) {
  std::string pidPath = PathOf("jev.pid");
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile(
      "jev.cfg", AgentConfig(port, kPassword, "pidfile=" + pidPath + "\ncomment=before\n"));
  std::string out;
  ASSERT_EQ(RunAgent({"-d", cfg}, out), 0) << out;
  pid_t daemon = WaitForPid(pidPath, 10000);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(CommandLineContains(daemon, cfg));
  EXPECT_NE(Request(port, kPassword, "GetInfo").find("\nComment=before\n"), std::string::npos);

  WriteFile("jev.cfg", AgentConfig(port, kPassword, "pidfile=" + pidPath + "\ncomment=after\n"));
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  std::string info;
  for (int waited = 0; waited < 10000 && info.find("\nComment=after\n") == std::string::npos;
       waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    info = Request(port, kPassword, "GetInfo");
  }
  EXPECT_NE(info.find("\nComment=after\n"), std::string::npos) << info;
  // The same process, still the daemon of its pid file.
  EXPECT_EQ(ReadPid(pidPath), daemon);
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_TRUE(WaitForProcessGone(daemon, 5000));
  StopDaemon(daemon, cfg);
}

TEST_F(AgentStartup, FailedReExecutionGoesOnServingOnTheSamePort) {
  int port = FreeLoopbackPort();
  // jevpath names a regular file that cannot be executed.
  std::string notExecutable = WriteFile("not-an-agent", "plain text\n");
  std::string cfg =
      WriteFile("jev.cfg", "host=127.0.0.1\nport=" + std::to_string(port) +
                               "\npassword=" + kPassword + "\njevpath=" + notExecutable + "\n");
  AgentProcess agent({"-i", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  EXPECT_EQ(Request(port, kPassword, "ReloadApp"), "200\nOk\n\r");
  ASSERT_TRUE(agent.WaitForOutput("Error: cannot start new instance\n", 5000)) << agent.Output();
  // The port opens again just after that message: retry for a bounded while.
  std::string reply;
  for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
    reply = Request(port, kPassword, "NoSuchCommand");
    if (reply.empty()) usleep(100 * 1000);
  }
  EXPECT_EQ(reply.substr(0, 4), "500\n");
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_EQ(agent.WaitForExit(5000), 0) << agent.Output();
}

TEST_F(AgentStartup, BadConfigurationEndsWithOne) {
  std::string cfg = WriteFile("jev.cfg", "comment=nothing else\n");
  std::string out;
  EXPECT_EQ(RunAgent({"-i", cfg}, out), 1);
  EXPECT_NE(out.find("Settings checking .. Error\n  TCP post is not specified!\n  Password is not "
                     "specified!\n  Full path to the agent is not specified!\n\nPlease check '" +
                     cfg + "' file\n\n"),
            std::string::npos)
      << out;
}

TEST_F(AgentStartup, TakenPortEndsWithFourAfterThreeAttempts) {
  int port = 0;
  UniqueFd holder = BoundLoopbackSocket(SOCK_STREAM, port);
  ASSERT_GE(holder.Get(), 0);

  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(RunAgent({"-i", cfg}, out, 15000), 4);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  EXPECT_NE(out.find("Sock testing .. TCP listen error:\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Listening"), std::string::npos);
}

TEST_F(AgentStartup, DaemonLocksItsPidFileAndASecondDaemonLeavesItAlone) {
  std::string pidPath = PathOf("jev.pid");
  int port1 = FreeLoopbackPort();
  int port2 = FreeLoopbackPort();
  std::string cfg1 = WriteFile(
      "one.cfg", AgentConfig(port1, kPassword, "pidfile=" + pidPath + "\nbadlogfile=bad1.log\n"));
  std::string cfg2 = WriteFile(
      "two.cfg", AgentConfig(port2, kPassword, "pidfile=" + pidPath + "\nbadlogfile=bad2.log\n"));

  // Descriptors a shell might leave open: the daemon must not keep them.
  int leftOpen = open("/dev/null", O_RDONLY);
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::string out;
  int rc = RunAgent({"-d", cfg1}, out);
  close(leftOpen);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(out.find("Sock testing .. Ok\nDaemon started\n"), std::string::npos) << out;
  pid_t first = WaitForPid(pidPath, 10000);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(CommandLineContains(first, cfg1));
  EXPECT_EQ(ReadFile("jev.pid"), std::to_string(first) + "\n");
  // The listening socket and the pid file must not reach the programs the agent runs, and the
  // descriptors inherited from this test are closed.
  EXPECT_EQ(InheritableDescriptors(first), "");

  {
    int fd = open(pidPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_GETLK, &lock), 0);
    EXPECT_EQ(lock.l_type, F_WRLCK);
    EXPECT_EQ(lock.l_pid, first);
    close(fd);
  }

  ASSERT_EQ(RunAgent({"-d", cfg2}, out), 0);
  EXPECT_NE(out.find("Failed to lock pid file " + pidPath +
                     ": another process holds its lock\nDaemon started\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(
      WaitForFileText(PathOf("bad2.log"), "Failed to lock pid file " + pidPath + "\n", 10000));
  EXPECT_EQ(ReadFile("jev.pid"), std::to_string(first) + "\n");
  // The second daemon runs on without a pid file; it is stopped through its own port.
  EXPECT_EQ(Request(port2, kPassword, "QUIT"), "200\nOk\n\r");

  EXPECT_EQ(Request(port1, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_TRUE(WaitForProcessGone(first, 5000));
  EXPECT_NE(access(pidPath.c_str(), F_OK), 0) << "the pid file must be deleted";
  StopDaemon(first, cfg1);
}

TEST_F(AgentStartup, DaemonMakesItsPidFileFolderAndItsStartEndsOnlyOnceThePidFileIsThere) {
  // Two levels are missing, as /run/jev is on a host where no service manager made it.
  std::string pidPath = PathOf("run/jev/jev.pid");
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword, "pidfile=" + pidPath + "\n"));
  std::string out;
  ASSERT_EQ(RunAgent({"-d", cfg}, out), 0) << out;
  // No waiting here: whoever reads the pid file when the command has ended finds the daemon.
  pid_t daemon = ReadPid(pidPath);
  EXPECT_GT(daemon, 0) << out;
  EXPECT_TRUE(daemon > 0 && CommandLineContains(daemon, cfg));
  // Checked without leaving the test early: the daemon must still be stopped below.
  for (const char* folder : {"run", "run/jev"}) {
    struct stat info {};
    EXPECT_EQ(stat(PathOf(folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  if (daemon <= 0) daemon = WaitForPid(pidPath, 10000);
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_TRUE(WaitForProcessGone(daemon, 5000));
  StopDaemon(daemon, cfg);
}

TEST_F(AgentStartup, PidFileThatCannotBeMadeIsSaidOnTheConsoleAndTheDaemonRunsOn) {
  // A regular file where the folder would have to be: no folder can be made.
  WriteFile("not-a-folder", "");
  std::string pidPath = PathOf("not-a-folder/jev.pid");
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword, "pidfile=" + pidPath + "\n"));
  std::string out;
  ASSERT_EQ(RunAgent({"-d", cfg}, out), 0) << out;
  EXPECT_NE(out.find("Sock testing .. Ok\nFailed to create pid file " + pidPath +
                     ": Not a directory\nDaemon started\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
}

TEST_F(AgentStartup, DaemonReloadAppHandsItsSocketToTheNewDaemon) {
  std::string pidPath = PathOf("jev.pid");
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword, "pidfile=" + pidPath + "\n"));
  std::string out;
  ASSERT_EQ(RunAgent({"-d", cfg}, out), 0);
  pid_t first = WaitForPid(pidPath, 10000);
  ASSERT_GT(first, 0);
  EXPECT_EQ(Request(port, kPassword, "ReloadApp"), "200\nOk\n\r");
  // The new image forks a new daemon, which writes its own pid.
  pid_t second = WaitForNewPid(pidPath, first, 10000);
  ASSERT_NE(second, first);
  EXPECT_EQ(Request(port, kPassword, "NoSuchCommand").substr(0, 4), "500\n");
  // The socket handed over is close-on-exec again.
  EXPECT_EQ(InheritableDescriptors(second), "");
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_TRUE(WaitForProcessGone(second, 5000));
  StopDaemon(second, cfg);
  StopDaemon(first, cfg);
}

TEST_F(AgentStartup, FilterClosesUnlistedPeersWithoutReply) {
  int port = FreeLoopbackPort();
  std::string cfg =
      WriteFile("jev.cfg", AgentConfig(port, kPassword,
                                       "filteractive=1\nfilterlist=127.0.0.2\nfiltermarks=1\n"
                                       "badlogfile=bad.log\n"));
  AgentProcess agent({"-i", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();
  EXPECT_EQ(Request(port, kPassword, "GetInfo"), "");
  EXPECT_TRUE(WaitForFileText(PathOf("bad.log"), "127.0.0.1\t TCP connection rejected\n", 5000));
  // Nobody may stop it through the network now; the test ends its own child.
}

TEST_F(AgentStartup, SetSettingsMovesTheAgentToTheNewPort) {
  int port = FreeLoopbackPort();
  int next = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  AgentProcess agent({"-i", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  ASSERT_EQ(Request(port, kPassword, "SetSettings", {"Port=" + std::to_string(next)}).substr(0, 4),
            "200\n");
  ASSERT_TRUE(agent.WaitForOutput("Server port switching .. Ok\n", 5000)) << agent.Output();
  EXPECT_EQ(Request(port, kPassword, "GetInfo", {}, 1000), "");
  EXPECT_NE(Request(next, kPassword, "GetInfo").find("\nPort=" + std::to_string(next) + "\n"),
            std::string::npos);
  EXPECT_EQ(Request(next, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_EQ(agent.WaitForExit(5000), 0);
}

TEST_F(AgentStartup, EarlySegmentationFaultIsReportedAndARepeatedOneEndsTheAgent) {
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  AgentProcess agent({"-i", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  ASSERT_EQ(kill(agent.Pid(), SIGSEGV), 0);
  ASSERT_TRUE(agent.WaitForOutput("Segmentation fault!!\n", 5000)) << agent.Output();
  // Within three minutes of the start there is no restart, and the agent still serves.
  EXPECT_EQ(Request(port, kPassword, "NoSuchCommand").substr(0, 4), "500\n");
  EXPECT_EQ(agent.Output().find("Restarting.."), std::string::npos);

  ASSERT_EQ(kill(agent.Pid(), SIGSEGV), 0);
  EXPECT_EQ(agent.WaitForExit(5000), 128 + SIGSEGV);
}

TEST_F(AgentStartup, ANewPortAndTheOriginalBothTakenEndTheAgentWithFour) {
  int port = FreeLoopbackPort();
  int taken = 0;
  UniqueFd takenHolder = BoundLoopbackSocket(SOCK_STREAM, taken);
  ASSERT_GE(takenHolder.Get(), 0);
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  AgentProcess agent({"-i", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  ASSERT_EQ(Request(port, kPassword, "SetSettings", {"Port=" + std::to_string(taken)}).substr(0, 4),
            "200\n");
  // While the agent tries the taken port, another socket takes the one it gave up.
  UniqueFd grab(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(grab.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool grabbed = false;
  for (int waited = 0; waited < 3000 && !grabbed; waited += 5) {
    grabbed = bind(grab.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(grab.Get(), 4) == 0;
    if (!grabbed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(grabbed) << agent.Output();
  EXPECT_EQ(agent.WaitForExit(20000), 4) << agent.Output();
  EXPECT_NE(agent.Output().find("Error: cannot open new port for listening\n"), std::string::npos);
  EXPECT_NE(agent.Output().find("Cannot open original port either. Terminating\n"),
            std::string::npos)
      << agent.Output();
}

TEST_F(AgentStartup, LateSegmentationFaultRestartsTheAgentOnItsPort) {
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  // The agent counts itself 200 s old (builds with the tests only).
  setenv("JEV_TEST_UPTIME_S", "200", 1);
  AgentProcess agent({"-i", cfg});
  unsetenv("JEV_TEST_UPTIME_S");
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  ASSERT_EQ(kill(agent.Pid(), SIGSEGV), 0);
  ASSERT_TRUE(agent.WaitForOutput("Segmentation fault!!\n[jev]\t Restarting..\n", 5000))
      << agent.Output();
  std::size_t restart = agent.Output().find("Restarting..");
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000, restart)) << agent.Output();
  EXPECT_EQ(Request(port, kPassword, "NoSuchCommand").substr(0, 4), "500\n");
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_EQ(agent.WaitForExit(5000), 0) << agent.Output();
}

TEST_F(AgentStartup, DaemonTellsTheServiceManagerItsProcessAlsoAfterReloadApp) {
  std::string pidPath = PathOf("jev.pid");
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword, "pidfile=" + pidPath + "\n"));
  NotifySocket manager(PathOf("notify"));
  ASSERT_TRUE(manager.Bound());
  ASSERT_EQ(setenv("NOTIFY_SOCKET", PathOf("notify").c_str(), 1), 0);
  AgentProcess starter({"-d", cfg});
  unsetenv("NOTIFY_SOCKET");
  std::string word = manager.Next(10000);
  pid_t first = ReadPid(pidPath);
  ASSERT_GT(first, 0);
  EXPECT_EQ(word, "MAINPID=" + std::to_string(first) + "\n");
  // The word came when the starting command had ended: the daemon is no longer its child, or a
  // service manager would take it for a process it cannot supervise.
  EXPECT_NE(ParentOf(first), starter.Pid());
  ASSERT_EQ(starter.WaitForExit(10000), 0) << starter.Output();

  // The re-executed image forks a new daemon, which names itself.
  EXPECT_EQ(Request(port, kPassword, "ReloadApp"), "200\nOk\n\r");
  std::string second = manager.Next(10000);
  pid_t next = WaitForNewPid(pidPath, first, 10000);
  ASSERT_NE(next, first);
  EXPECT_EQ(second, "MAINPID=" + std::to_string(next) + "\n");
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_TRUE(WaitForProcessGone(next, 5000));
  StopDaemon(next, cfg);
  StopDaemon(first, cfg);
}

TEST_F(AgentStartup, InteractiveAgentAndAMissingManagerSendNothing) {
  int port = FreeLoopbackPort();
  std::string cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword));
  NotifySocket manager(PathOf("notify"));
  ASSERT_TRUE(manager.Bound());
  ASSERT_EQ(setenv("NOTIFY_SOCKET", PathOf("notify").c_str(), 1), 0);
  AgentProcess agent({"-i", cfg});
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();
  EXPECT_EQ(manager.Next(200), "");
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_EQ(agent.WaitForExit(5000), 0);

  // A daemon whose manager's socket is gone starts as ever.
  std::string pidPath = PathOf("jev.pid");
  cfg = WriteFile("jev.cfg", AgentConfig(port, kPassword, "pidfile=" + pidPath + "\n"));
  ASSERT_EQ(setenv("NOTIFY_SOCKET", PathOf("nobody-here").c_str(), 1), 0);
  std::string out;
  int rc = RunAgent({"-d", cfg}, out);
  unsetenv("NOTIFY_SOCKET");
  ASSERT_EQ(rc, 0) << out;
  pid_t daemon = WaitForPid(pidPath, 10000);
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_TRUE(WaitForProcessGone(daemon, 5000));
  StopDaemon(daemon, cfg);
}

}  // namespace
