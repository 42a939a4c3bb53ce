// The main loop: each turn carries out the requests raised by connection threads, follows a
// changed port, waits at most one second for connections and hands each to a connection thread.
#include "agent/listener.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "agent/connection.h"
#include "base/coverage.h"
#include "base/fileutils.h"
#include "base/process.h"
#include "commands/upgrade.h"
#include "commands/upgrade_swap.h"
#include "config/output.h"
#include "config/settings.h"
#include "config/status.h"
#include "net/iplib.h"

namespace {

// Set by the SIGHUP handler, cleared by the main loop when it reloads.
std::atomic<int> hupRequested{0};

// Seconds added to the uptime that decides whether a crash restarts the agent. Builds with the
// tests take them from JEV_TEST_UPTIME_S, so that the restart after three minutes is tested at
// once; read before the handler that uses them is installed.
time_t uptimeOffset = 0;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

// How long the main loop lets the connections in flight finish before it ends or replaces the
// process.
constexpr int kDrainMs = 2000;

// How long the programs still running at a stop have between SIGTERM and SIGKILL.
constexpr int kChildGraceMs = 2000;

// The signal (SIGTERM, SIGINT) that asked the agent to end; 0: none. Set by its handler.
std::atomic<int> stopSignal{0};
// The self-pipe through which that handler wakes the main loop at once: read end, write end.
int wakeFds[2] = {-1, -1};

// How long a connection waits at least for a connection thread to take it before the main loop
// does, when a thread is watching the socket or serving; at most twice as long.
constexpr std::chrono::milliseconds kHandOverDelay{2};

// A turn accepts at most this many waiting connections before it looks at the flags again.
constexpr int kAcceptBatch = 64;

// The listening sockets the connection threads may accept from now; empty: none. Main thread
// only.
std::vector<int> offeredFds;

std::vector<int> Descriptors(const ListeningSockets& socks) {
  std::vector<int> fds;
  for (const UniqueFd& sock : socks) fds.push_back(sock.Get());
  return fds;
}

// Lets the connection threads accept from socks too; they stop when a process-control request is
// raised, and the main loop withdraws the sockets before it touches them.
void OfferSocket(const ListeningSockets& socks) {
  std::vector<int> fds = Descriptors(socks);
  if (offeredFds == fds) return;
  OfferListeningSockets(fds);
  offeredFds = std::move(fds);
}

void WithdrawSocket() {
  if (offeredFds.empty()) return;
  WithdrawListeningSocket();
  offeredFds.clear();
}

// The listening socket does not block, so that one wake-up accepts every connection waiting.
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void WriteRaw(const char* text, size_t len) {
  ssize_t ignored = write(STDERR_FILENO, text, len);
  (void)ignored;
}

template <size_t N>
void WriteRaw(const char (&text)[N]) {
  WriteRaw(text, N - 1);
}

// Accepts every connection waiting in the queue of the listening socket and hands each on; the
// number taken. Stops at the first failure of accept (an empty queue above all).
int AcceptQueued(int listenFd) {
  int taken = 0;
  for (;;) {
    ThreadParams admitted;
    int err = 0;
    int result = AcceptConnection(listenFd, admitted, err);
    if (result < 0) return taken;
    if (result > 0 && StartConnection(admitted.sock, admitted.peer) != 0) ++taken;
  }
}

// Makes the kernel drop every new connection attempt on the listening socket from now on,
// instead of queueing it: a socket filter that keeps no packet (it applies to the attempts that
// reach the listening socket, not to the connections already made). A sender whose attempt is
// dropped tries again about a second later, when a re-executed agent listens again. Without the
// filter the queue is at least shortened to its least length.
void RefuseNewConnections(int listenFd) {
  sock_filter dropAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog program{1, dropAll};
  if (setsockopt(listenFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    listen(listenFd, 0);
  }
}

// Refuses new attempts on every socket, then accepts and serves what is queued on each.
void AcceptLastQueued(const ListeningSockets& socks) {
  for (const UniqueFd& sock : socks) RefuseNewConnections(sock.Get());
  for (const UniqueFd& sock : socks) AcceptQueued(sock.Get());
}

// Before the listening sockets close (stop, re-execution, port change): closing one would reset
// the connections still waiting in its queue, whose peers have sent their requests already. New
// attempts are refused first; what is queued is accepted and served. Then, for at most drainMs,
// waits for the connections in flight. 1: none left.
int ServeQueued(const ListeningSockets& socks, int drainMs) {
  if (socks.empty()) return WaitForConnections(drainMs);
  for (const UniqueFd& sock : socks) RefuseNewConnections(sock.Get());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs);
  for (;;) {
    int taken = 0;
    for (const UniqueFd& sock : socks) taken += AcceptQueued(sock.Get());
    if (taken == 0 && ReadConnectionCounters().active <= 0) return 1;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// When SIGTERM or SIGINT has arrived: ends the programs still running, gives up the pid file
// and ends the process by that signal, as it would have ended without a handler. Nothing
// otherwise.
void StopOnSignal(PidFile& pid) {
  const int sig = stopSignal.load();
  if (sig == 0) return;
  WithdrawSocket();
  showmessage("Terminate request received. Terminating..\n", LOCAL, MsgInfo, 0);
  EndRunningChildren(kChildGraceMs);
  closepidfile(pid);
  {
    std::lock_guard<std::mutex> lock(showmutex);
    fflush(nullptr);
  }
  // A coverage build writes its counters before the signal ends it.
  DumpCoverage();
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Empties the self-pipe after a wake-up.
void DrainWakeUps() {
  char buf[64];
  while (wakeFds[0] >= 0 && read(wakeFds[0], buf, sizeof buf) > 0) {
  }
}

// The handler of SIGTERM and SIGINT: records the signal and wakes the main loop.
void StopRequested(int sig) {
  const int savedErrno = errno;
  stopSignal = sig;
  if (wakeFds[1] >= 0) {
    ssize_t ignored = write(wakeFds[1], "", 1);
    (void)ignored;
  }
  errno = savedErrno;
}

// Lets the in-flight replies leave, gives up the pid file and replaces the process image with
// path. keepSocket: the listening sockets stay open across the execve and their numbers are
// handed to the new image in kListenFdVariable, so the connections that arrive meanwhile wait in
// their queues for the new image; otherwise the queued connections are served first and the
// sockets are closed. Returns only when execve failed, with the sockets still open when they
// were kept.
void ReExecute(const String& path, bool keepSocket, ListeningSockets& listeners, PidFile& pid,
               char** argv, char** envp, const UpgradeWatch* watch = nullptr) {
  std::vector<char*> env;
  std::string handOver;
  if (keepSocket && !listeners.empty()) {
    WaitForConnections(kDrainMs);
    handOver = std::string(kListenFdVariable) + "=";
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (i > 0) handOver += ",";
      handOver += std::to_string(listeners[i].Get());
    }
    const size_t nameLength = std::strlen(kListenFdVariable);
    for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
      if (std::strncmp(*e, kListenFdVariable, nameLength) != 0 || (*e)[nameLength] != '=') {
        env.push_back(*e);
      }
    }
    env.push_back(handOver.data());
    env.push_back(nullptr);
    envp = env.data();
    for (const UniqueFd& sock : listeners) fcntl(sock.Get(), F_SETFD, 0);
  } else {
    ServeQueued(listeners, kDrainMs);
    listeners.clear();
  }
  // The programs still running would outlive this image, and their files with them.
  EndRunningChildren(kChildGraceMs);
  // A stop asked for meanwhile must not be lost in the new image.
  StopOnSignal(pid);
  closepidfile(pid);
  String file = path;
  file.SetZero();
  {
    std::lock_guard<std::mutex> lock(showmutex);
    fflush(nullptr);
  }
  DumpCoverage();
  // The watcher of an upgrade starts once the old socket is closed, so that only the new agent
  // can answer it.
  const pid_t watcher = watch != nullptr ? StartUpgradeWatch(*watch) : -1;
  execve(file.Data(), argv, envp);
  StopUpgradeWatch(watcher);
  for (const UniqueFd& sock : listeners) fcntl(sock.Get(), F_SETFD, FD_CLOEXEC);
  AllowChildren();
}

// The sockets just opened by Listen, non-blocking, in place of those in listeners.
void Adopt(ListeningSockets& listeners, ListeningSockets& opened) {
  for (const UniqueFd& sock : opened) SetNonBlocking(sock.Get());
  listeners = std::move(opened);
}

// The upgrade script runs through the shell, so a temporary directory mounted without the
// right to execute does not stop it; its positional parameters are the agent's arguments.
const char kShell[] = "/bin/sh";

// The shell that runs the upgrade script. Builds with the tests take it from JEV_TEST_SHELL, so
// that a test can make its start fail; other builds have no such variable.
const char* UpgradeShell() {
#ifdef JEV_TEST_SEAMS
  if (const char* shell = getenv("JEV_TEST_SHELL"); shell != nullptr && *shell != '\0') {
    return shell;
  }
#endif
  return kShell;
}

std::vector<char*> ScriptArguments(String& script, char** argv) {
  script.SetZero();
  std::vector<char*> args{const_cast<char*>(UpgradeShell()), script.Data()};
  if (argv[0] != nullptr) {
    for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  }
  args.push_back(nullptr);
  return args;
}

// After a failed re-execution: opens the port again unless the sockets were kept and, in daemon
// mode, the pid file. 1 on success, 0 when the port cannot be opened.
int ResumeServing(ListeningSockets& listeners, PidFile& pid) {
  if (!listeners.empty()) {
    std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
    if (!settings->interactive && settings->pidfile.Length() > 0) pid = createpidfile();
    return 1;
  }
  String err;
  ListeningSockets opened;
  if (Listen(opened, err) == 0) return 0;
  Adopt(listeners, opened);
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!settings->interactive && settings->pidfile.Length() > 0) pid = createpidfile();
  return 1;
}

// Follows a changed port setting; falls back to the port in use when the new one cannot be
// opened. Returns 0 when neither can be opened.
int FollowPortChange(ListeningSockets& listeners, int& portInUse) {
  int wanted = CurrentSettings()->port;
  if (wanted == portInUse) return 1;
  WithdrawSocket();
  // The connections already queued on the old port are served, not reset by the close.
  AcceptLastQueued(listeners);
  listeners.clear();
  String err;
  ListeningSockets opened;
  if (Listen(opened, err) != 0) {
    Adopt(listeners, opened);
    portInUse = wanted;
    showmessage("Server port switching .. Ok\n", LOCAL, MsgOk, 0);
    return 1;
  }
  showmessage("Error: cannot open new port for listening\n", LOCAL, MsgBad, 0);
  int original = portInUse;
  // The refused port was already saved by SetSettings; the file gets the port in use back, or
  // the next start would try the refused port and might not start at all.
  String saveErr;
  ChangeAndSaveSettings([original](TJEVSettings& s) { s.port = original; }, saveErr);
  if (Listen(opened, err) == 0) {
    showmessage("Cannot open original port either. Terminating\n", LOCAL, MsgBad, 0);
    return 0;
  }
  Adopt(listeners, opened);
  showmessage("Return to original port\n", LOCAL, MsgBad, 0);
  return 1;
}

// Errors of accept that concern one connection or a passing shortage, not the listening
// socket: the loop goes on.
bool TransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool ShortageAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// How many connections wait in the queues of the readable sockets; kAcceptBatch for a queue
// whose length the kernel does not tell.
long long QueuedConnections(const std::vector<pollfd>& pfds) {
  long long queued = 0;
  for (const pollfd& pfd : pfds) {
    if (pfd.revents == 0) continue;
    tcp_info info{};
    socklen_t len = sizeof info;
    // For a listening socket the kernel reports its accept queue's length as tcpi_unacked.
    const bool known = getsockopt(pfd.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                       info.tcpi_state == TCP_LISTEN;
    queued += known ? static_cast<long long>(info.tcpi_unacked) : kAcceptBatch;
  }
  return queued;
}

// Accepts the connections waiting on the listening socket, at most allowance (less the number
// taken), and hands each on. false after a fatal accept error (reported).
bool AcceptWaiting(int listenFd, int& allowance) {
  for (; allowance > 0; --allowance) {
    ThreadParams admitted;
    int err = 0;
    int result = AcceptConnection(listenFd, admitted, err);
    if (result > 0) StartConnection(admitted.sock, admitted.peer);
    if (result >= 0) continue;
    if (TransientAcceptError(err) || err == EWOULDBLOCK) return true;
    String reason = GetErrorStr(err);
    reason.SetZero();
    if (ShortageAcceptError(err)) {
      // Out of descriptors or memory: wait a moment instead of spinning, then go on.
      showmessage("Accept error: %s\n", LOCAL, MsgBad, 1, reason.Data());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    }
    showmessage("Accept fatal error: %s\n\n", LOCAL, MsgBad, 1, reason.Data());
    return false;
  }
  return true;
}

}  // namespace

void EndProcess(int code) {
  EndRunningChildren(kChildGraceMs);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that LeakSanitizer makes at a normal exit; a leak ends the
  // process with the sanitizer's exit code instead.
  __lsan_do_leak_check();
#endif
  std::lock_guard<std::mutex> lock(showmutex);
  fflush(nullptr);
  DumpCoverage();
  _exit(code);
}

void reloadapp(int /*sig*/) {
  signal(SIGSEGV, SIG_DFL);
  WriteRaw("[jev]\t Segmentation fault!!\n");
  if (time(nullptr) - JEVFlags.started + uptimeOffset <= 180) return;
  WriteRaw("[jev]\t Restarting..\n");
  JEVFlags.reload = 1;
  signal(SIGSEGV, SIG_IGN);
}

void reloadcfg(int /*sig*/) { hupRequested = 1; }

void InstallSignalHandlers() {
#ifdef JEV_TEST_SEAMS
  if (const char* offset = getenv("JEV_TEST_UPTIME_S")) uptimeOffset = atoll(offset);
#endif
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = reloadapp;
  sigaction(SIGSEGV, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  if (wakeFds[0] < 0 && pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds[0] = wakeFds[1] = -1;
  sa.sa_handler = StopRequested;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void InstallReloadHandler() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = reloadcfg;
  sigaction(SIGHUP, &sa, nullptr);
}

int WaitForConnections(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ReadConnectionCounters().active <= 0) return 1;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int RunListener(ListeningSockets listeners, PidFile& pid, char** argv, char** envp) {
  for (const UniqueFd& sock : listeners) SetNonBlocking(sock.Get());
  int portInUse = CurrentSettings()->port;
  // A stop between the end of a transfer and its script leaves the upgrade files behind.
  RemoveStaleUpgradeFiles();
  // This agent listens: an upgrade that started it no longer needs the old executable's copy,
  // and its watcher, seeing the copy gone, ends without a roll-back.
  DropUpgradeCopies(CurrentSettings()->jevpath);
  const String rolledBack = TakeUpgradeFailure();
  if (rolledBack.Length() > 0) {
    String reason = rolledBack;
    reason.SetZero();
    showmessage("Upgrade rolled back: %s\n", LOCAL, MsgBad, 1, reason.Data());
  }

  for (;;) {
    StopOnSignal(pid);
    CollectStrayChildren();
    if (hupRequested.exchange(0)) {
      String ignored;
      ReloadSettings(ignored);
    }
    if (JEVFlags.terminate) {
      // No thread may accept any more, and every connection one took is counted for the drain.
      WithdrawSocket();
      showmessage("Terminate request received. Terminating..\n", LOCAL, MsgInfo, 0);
      ServeQueued(listeners, kDrainMs);
      EndRunningChildren(kChildGraceMs);
      closepidfile(pid);
      EndProcess(0);
    }
    if (JEVFlags.reload) {
      WithdrawSocket();
      showmessage("Reload request received. Executing..\n", LOCAL, MsgInfo, 0);
      ReExecute(CurrentSettings()->jevpath, true, listeners, pid, argv, envp);
      showmessage("Error: cannot start new instance\n", LOCAL, MsgBad, 0);
      JEVFlags.reload = 0;
      if (!ResumeServing(listeners, pid)) {
        showmessage("Cannot open original port either. Terminating\n", LOCAL, MsgBad, 0);
        EndProcess(4);
      }
    }
    if (JEVFlags.upgrade) {
      String script;
      {
        // Taken over by this turn: the connection threads go on accepting while the new file
        // is checked (the claim stays held, so no other transfer starts).
        std::lock_guard<std::mutex> lock(thread_mutex);
        script = JEVFlags.upgradeScript;
        JEVFlags.upgradeScript = "";
        JEVFlags.upgrade = 0;
      }
      showmessage("Upgrade request received. Executing..\n", LOCAL, MsgInfo, 0);
      // The agent goes on serving unless the new file is a working agent and the old
      // executable is kept for a roll-back.
      const String agentPath = CurrentSettings()->jevpath;
      UpgradeWatch watch;
      String why;
      const bool ready = CheckNewAgent(ExtractFilePath(script) + kUpgradeFileName, why) &&
                         KeepOldAgent(agentPath, why) &&
                         PrepareUpgradeWatch(listeners.empty() ? -1 : listeners.front().Get(),
                                             agentPath, argv, envp, watch, why);
      if (ready) {
        WithdrawSocket();
        std::vector<char*> shellArgs = ScriptArguments(script, argv);
        ReExecute(UpgradeShell(), false, listeners, pid, shellArgs.data(), envp, &watch);
        showmessage("Error: cannot start upgrading script\n", LOCAL, MsgBad, 0);
        DropUpgradeCopies(agentPath);
      } else {
        DropUpgradeCopies(agentPath);
        why.SetZero();
        showmessage("Upgrade refused: %s\n", LOCAL, MsgBad, 1, why.Data());
      }
      DiscardUpgradeFiles(script);
      // The finished transfer kept the claim until now; the next UpgradeCode may start.
      JEVFlags.ReleaseUpgrade();
      if (ready && !ResumeServing(listeners, pid)) {
        showmessage("Cannot open original port either. Terminating\n", LOCAL, MsgBad, 0);
        EndProcess(4);
      }
    }
    if (!FollowPortChange(listeners, portInUse)) EndProcess(4);

    OfferSocket(listeners);
    std::vector<pollfd> pfds;
    for (const UniqueFd& sock : listeners) pfds.push_back({sock.Get(), POLLIN, 0});
    if (wakeFds[0] >= 0) pfds.push_back({wakeFds[0], POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
    if (wakeFds[0] >= 0 && pfds.back().revents != 0) {
      DrainWakeUps();
      continue;
    }
    if (wakeFds[0] >= 0) pfds.pop_back();
    int allowance = kAcceptBatch;
    if (ListeningSocketWatched() || ReadConnectionCounters().active > 0) {
      // A connection thread is watching the socket or will be back for the next connection
      // soon: it takes the connection without a hand-over, which costs two thread wake-ups.
      // This loop wakes at most once per moment and takes only the connections that have waited
      // all of it: the queues are first in, first out, so those are the ones queued before the
      // moment that the threads have not taken meanwhile.
      const long long queued = QueuedConnections(pfds);
      const unsigned long long taken = ConnectionsDequeued();
      std::this_thread::sleep_for(kHandOverDelay);
      const long long waited = queued - static_cast<long long>(ConnectionsDequeued() - taken);
      allowance = static_cast<int>(std::clamp<long long>(waited, 0, kAcceptBatch));
    }
    for (const pollfd& pfd : pfds) {
      if (allowance <= 0) break;
      if (pfd.revents != 0 && !AcceptWaiting(pfd.fd, allowance)) {
        WithdrawSocket();
        return 4;
      }
    }
  }
}
