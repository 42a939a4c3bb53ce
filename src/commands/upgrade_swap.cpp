// Around the swap of an upgrade: the received file is checked before anything stops, the old
// executable is kept beside the new one, and a watcher process rolls the upgrade back when the
// new agent does not answer.
#include "commands/upgrade_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fileutils.h"
#include "base/handles.h"
#include "base/process.h"
#include "commands/upgrade.h"
#include "config/settings.h"
#include "config/status.h"
#include "protocol/client.h"

const char kOldAgentSuffix[] = ".old";

namespace {

// The suffix of the copy of the new executable beside the agent's path that is checked, and
// that the upgrade script then renames over the agent.
constexpr char kCheckedSuffix[] = ".upd";
// The old copy while a roll-back puts it back.
constexpr char kRollbackSuffix[] = ".back";
// How long the new executable may take to answer --version (whole seconds, as the runner counts).
constexpr int kVersionMs = 5000;
constexpr size_t kElfHeaderBytes = 64;
constexpr int kVersionLineBytes = 256;

String WithSuffix(const String& path, const char* suffix) { return path + suffix; }

std::string Plain(const String& s) {
  return s.Length() > 0 ? std::string(s.Data(), static_cast<size_t>(s.Length())) : std::string();
}

// The first bytes of the file at path (at most kElfHeaderBytes); fewer when it is shorter.
size_t ReadHeader(const std::string& path, unsigned char* header) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return 0;
  ssize_t n = ::read(fd.Get(), header, kElfHeaderBytes);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The ELF file type of a header, in the byte order the header names.
unsigned Half(const unsigned char* header, size_t at) {
  const bool little = header[5] == 1;
  return little ? header[at] | header[at + 1] << 8 : header[at] << 8 | header[at + 1];
}

// An ELF executable (or position-independent executable) of the running agent's kind.
bool CheckElf(const std::string& path, String& why) {
  unsigned char header[kElfHeaderBytes] = {};
  unsigned char own[kElfHeaderBytes] = {};
  const size_t n = ReadHeader(path, header);
  constexpr unsigned kExec = 2;
  constexpr unsigned kShared = 3;
  if (n < 20 ||
      std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      (Half(header, 16) != kExec && Half(header, 16) != kShared)) {
    why = "the new file is not an ELF executable";
    return false;
  }
  if (ReadHeader("/proc/self/exe", own) < 20) {
    why = "the running executable cannot be read";
    return false;
  }
  // Class (32 or 64 bits), byte order, and the machine.
  if (header[4] != own[4] || header[5] != own[5] || Half(header, 18) != Half(own, 18)) {
    why = "the new file is an executable for another machine";
    return false;
  }
  return true;
}

// "jev X.Y.Z (agent version V)" with this agent's V.
bool IsVersionLine(const std::string& line) {
  const std::string tail = std::string(" (agent version ") + AgentStatus.AgentVersion + ")";
  if (line.rfind("jev ", 0) != 0) return false;
  size_t at = 4;
  for (int part = 0; part < 3; ++part) {
    size_t digits = at;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == at) return false;
    at = digits;
    if (part < 2) {
      if (at >= line.size() || line[at] != '.') return false;
      ++at;
    }
  }
  return line.compare(at, std::string::npos, tail) == 0;
}

// Runs path --version: true when it ends with 0 after printing the version words.
bool CheckVersion(const std::string& path, String& why) {
  char out[1024];
  if (!gettempfilename(out, sizeof(out), nullptr)) {
    why = "no temporary file for the new file's answer";
    return false;
  }
  UniqueFd created(CreateRunFile(out, 0600));
  if (created.Get() < 0) {
    why = "no temporary file for the new file's answer";
    return false;
  }
  int exitCode = -1;
  String err;
  int ran =
      SystemEx2({path, "--version"}, nullptr, "/dev/null", out, out, kVersionMs, exitCode, err);
  char line[kVersionLineBytes] = {};
  ssize_t n = ::pread(created.Get(), line, sizeof(line) - 1, 0);
  RemoveRunFile(out);
  if (!ran) {
    err.SetZero();
    why = String("the new file does not run with --version: ") + err.Data();
    return false;
  }
  if (exitCode != 0) {
    why = String("the new file ends with exit code ") + String(std::to_string(exitCode).c_str()) +
          " on --version";
    return false;
  }
  std::string first(line, n > 0 ? static_cast<size_t>(n) : 0);
  first = first.substr(0, first.find('\n'));
  if (!IsVersionLine(first)) {
    why = "the new file does not answer --version with the words of this agent's version";
    return false;
  }
  return true;
}

// Whether name may be replaced: absent, or a regular file of this user (then removed).
bool ClearName(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::unlink(name.c_str()) == 0;
}

// Copies from to a fresh owner-only executable to. false (and no file at to) on failure.
bool CopyExecutable(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0 || !ClearName(to)) return false;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.Get() < 0) return false;
  bool ok = ::fchmod(out.Get(), 0700) == 0;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in.Get(), buf, sizeof(buf))) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out.Get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
  }
  if (::close(out.Release()) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// After the fork: system calls only.

long long NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// One GetInfo to the new agent: true when it answers or closes the connection, which only a
// listening agent does (a connection that waits in the queue of a dead agent is reset).
bool Answers(const UpgradeWatch& w) {
  UniqueFd fd(::socket(w.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return false;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&w.address), w.addressLength) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd.Get(), POLLOUT, 1000)) return false;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  for (size_t sent = 0; sent < w.probe.size();) {
    ssize_t n = ::send(fd.Get(), w.probe.data() + sent, w.probe.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd.Get(), POLLOUT, 1000)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  if (!WaitFor(fd.Get(), POLLIN, 2000)) return false;
  char byte = 0;
  return ::recv(fd.Get(), &byte, 1, 0) >= 0;
}

// "/proc/<pid>/<name>" into buf.
void ProcPath(char* buf, pid_t pid, const char* name) {
  char digits[16];
  int n = 0;
  for (long v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char* p = buf;
  for (const char* s = "/proc/"; *s != '\0'; ++s) *p++ = *s;
  while (n > 0) *p++ = digits[--n];
  *p++ = '/';
  for (const char* s = name; *s != '\0'; ++s) *p++ = *s;
  *p = '\0';
}

// Kills the new agent: the process the script ran in (while it is this watcher's parent) and
// every process of the new executable whose arguments are the agent's (a daemon's child).
void EndNewAgent(const UpgradeWatch& w) {
  if (::getppid() == w.agentPid) ::kill(w.agentPid, SIGKILL);
  struct stat target {};
  if (::stat(w.agentPath.c_str(), &target) != 0) return;
  UniqueFd dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  alignas(8) char entries[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir.Get(), entries, sizeof(entries));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(entries + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* c = d->d_name;
      while (*c >= '0' && *c <= '9') pid = pid * 10 + (*c++ - '0');
      if (*c != '\0' || pid <= 0 || pid == ::getpid()) continue;
      char path[64];
      ProcPath(path, pid, "exe");
      struct stat st {};
      if (::stat(path, &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) {
        continue;
      }
      ProcPath(path, pid, "cmdline");
      UniqueFd cmd(::open(path, O_RDONLY | O_CLOEXEC));
      char text[8192];
      ssize_t len = cmd.Get() >= 0 ? ::read(cmd.Get(), text, sizeof(text)) : -1;
      if (len <= 0) continue;
      const void* nul = std::memchr(text, '\0', static_cast<size_t>(len));
      if (nul == nullptr) continue;
      const char* args = static_cast<const char*>(nul) + 1;
      const size_t argsLen = static_cast<size_t>(text + len - args);
      if (argsLen == w.arguments.size() && std::memcmp(args, w.arguments.data(), argsLen) == 0) {
        ::kill(pid, SIGKILL);
      }
    }
  }
  // The killed agent's listening socket is gone a moment later.
  SleepMs(200);
}

[[noreturn]] void Watch(const UpgradeWatch& w) {
  // Nothing of the agent's: above all no listening socket that would keep the port taken.
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < 4096; ++fd) ::close(fd);
  }
  const long long deadline = NowMs() + w.answerMs;
  while (NowMs() < deadline) {
    // The new agent deletes the old copy once it listens: it took over, even if it has ended
    // again since (a QUIT right after the upgrade) before this watcher's next look.
    if (::access(w.oldAgentPath.c_str(), F_OK) != 0) ::_exit(0);
    if (Answers(w)) {
      ::unlink(w.oldAgentPath.c_str());
      ::_exit(0);
    }
    SleepMs(200);
  }
  // The copy is taken aside before the new agent is ended: one that reaches listening now no
  // longer finds it, and one that deleted it already has taken over.
  if (::rename(w.oldAgentPath.c_str(), w.rollbackPath.c_str()) != 0) ::_exit(0);
  EndNewAgent(w);
  if (::rename(w.rollbackPath.c_str(), w.agentPath.c_str()) != 0) ::_exit(1);
  ::chmod(w.agentPath.c_str(), w.agentMode);
  ::execve(w.agentPath.c_str(), w.argv.data(), w.env.data());
  ::_exit(1);
}

}  // namespace

int CheckNewAgent(const String& path, String& why) {
  why = "";
  const std::string file = Plain(path);
  if (!CheckElf(file, why)) return 0;
  // Checked where it will run: beside the agent, which a temporary folder mounted without the
  // right to execute would not allow.
  const std::string checked = Plain(CurrentSettings()->jevpath) + kCheckedSuffix;
  if (!CopyExecutable(file, checked)) {
    why = "the new file cannot be copied beside the agent";
    return 0;
  }
  if (!CheckVersion(checked, why)) {
    ::unlink(checked.c_str());
    return 0;
  }
  // The upgrade copies the new executable onto this file, which keeps its bits: the running
  // executable's, so that an upgrade leaves the permissions as the administrator set them.
  struct stat st {};
  if (::stat(Plain(CurrentSettings()->jevpath).c_str(), &st) == 0) {
    ::chmod(checked.c_str(), st.st_mode & 07777);
  }
  return 1;
}

int KeepOldAgent(const String& agentPath, String& why) {
  why = "";
  const std::string agent = Plain(agentPath);
  if (CopyExecutable(agent, agent + kOldAgentSuffix)) return 1;
  why = "the running executable cannot be kept beside the new one";
  return 0;
}

void DropUpgradeCopies(const String& agentPath) {
  ClearName(Plain(WithSuffix(agentPath, kOldAgentSuffix)));
  ClearName(Plain(WithSuffix(agentPath, kCheckedSuffix)));
}

void RemoveStaleUpgradeFiles() {
  const String dir = IncludeTrailingPathDelimiter(CurrentSettings()->tmpdir);
  for (const char* name : {kUpgradeFileName, kUpgradeScriptName}) ClearName(Plain(dir + name));
}

String TakeUpgradeFailure() {
  const char* value = ::getenv(kUpgradeFailureVariable);
  if (value == nullptr) return String();
  String reason = value;
  ::unsetenv(kUpgradeFailureVariable);
  return reason;
}

int PrepareUpgradeWatch(int listenFd, const String& agentPath, char** argv, char** envp,
                        UpgradeWatch& watch, String& why) {
  why = "";
  watch.addressLength = sizeof(watch.address);
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&watch.address), &watch.addressLength) !=
      0) {
    why = "the listening address cannot be read";
    return 0;
  }
  if (watch.address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&watch.address);
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (watch.address.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&watch.address);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
  }
  String packet;
  if (!BuildRequestPacket(CurrentSettings()->password, RandomSessionKey(),
                          ComposeRequestText("GetInfo", TStrList()), packet, why)) {
    return 0;
  }
  watch.probe = Plain(packet);
  watch.agentPath = Plain(agentPath);
  watch.oldAgentPath = watch.agentPath + kOldAgentSuffix;
  watch.rollbackPath = watch.oldAgentPath + kRollbackSuffix;
  struct stat st {};
  if (::stat(watch.agentPath.c_str(), &st) == 0) watch.agentMode = st.st_mode & 07777;
  watch.argv.clear();
  watch.arguments.clear();
  for (char** a = argv; a != nullptr && *a != nullptr; ++a) {
    watch.argv.push_back(*a);
    if (a != argv) watch.arguments.append(*a).push_back('\0');
  }
  watch.argv.push_back(nullptr);
  const std::string prefix = std::string(kUpgradeFailureVariable) + "=";
  watch.envText.clear();
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) watch.envText.emplace_back(*e);
  }
  watch.envText.push_back(prefix + "the new agent did not answer on its port within " +
                          std::to_string(watch.answerMs / 1000) + " seconds");
  watch.env.clear();
  for (std::string& e : watch.envText) watch.env.push_back(e.data());
  watch.env.push_back(nullptr);
  watch.agentPid = ::getpid();
  return 1;
}

pid_t StartUpgradeWatch(const UpgradeWatch& watch) {
  pid_t pid = ::fork();
  if (pid == 0) Watch(watch);
  return pid;
}

void StopUpgradeWatch(pid_t watcher) {
  if (watcher <= 0) return;
  ::kill(watcher, SIGKILL);
  while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
}
