#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutils.h"
#include "base/handles.h"

extern char** environ;

namespace {

// A child that cannot start its program ends with this status after writing the marker.
constexpr int kExecFailureStatus = 255;
// The shell of RunShellCommand that cannot start ends like the C library's system makes it end.
constexpr int kShellFailureStatus = 127;
constexpr int kMarkerTextBytes = 254;
constexpr char kMarkerName[] = "tmpjev-";
constexpr char kMarkerSuffix[] = ".txt";
constexpr int kMarkerPathBytes = 1100;

// The system's texts of the error numbers, built once before the first fork: a child of a
// process with several threads must not call strerror, which may lock and allocate.
constexpr int kErrorTexts = 256;
const std::array<std::string, kErrorTexts>& ErrorTexts() {
  static const std::array<std::string, kErrorTexts> texts = [] {
    std::array<std::string, kErrorTexts> t;
    for (int e = 0; e < kErrorTexts; ++e) t[e] = std::strerror(e);
    return t;
  }();
  return texts;
}

// Everything the child needs, prepared by the parent, so that between fork and exec the child
// makes only async-signal-safe calls.
struct ChildPlan {
  std::vector<std::string> words;
  std::vector<char*> argv;            // the words, then null
  std::vector<std::string> programs;  // the files to try in order
  std::vector<char*> shellArgv;       // "/bin/sh", the file, the other words, null
  const std::array<std::string, kErrorTexts>* errorTexts = nullptr;
  bool newSession = true;
  bool redirect = true;
  const char* inPath = "/dev/null";
  const char* outPath = "/dev/null";
  const char* errPath = "/dev/null";
  const char* workDir = nullptr;
  char markerPrefix[kMarkerPathBytes] = {};  // empty: no marker
  int failureStatus = kExecFailureStatus;
};

// prefix, the decimal pid and ".txt" into buf; only async-signal-safe work. False when the
// result does not fit.
bool FormatMarker(char* buf, size_t size, const char* prefix, pid_t pid) {
  char digits[24];
  int n = 0;
  uint64_t v = static_cast<uint64_t>(pid);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < static_cast<int>(sizeof(digits)));
  const size_t prefixLength = std::strlen(prefix);
  if (prefixLength == 0 || prefixLength + n + sizeof(kMarkerSuffix) > size) return false;
  std::memcpy(buf, prefix, prefixLength);
  for (int i = 0; i < n; ++i) buf[prefixLength + i] = digits[n - 1 - i];
  std::memcpy(buf + prefixLength + n, kMarkerSuffix, sizeof(kMarkerSuffix));
  return true;
}

// The marker's directory and name start as an absolute path, so that the child's change of
// directory cannot make the two sides look at different files.
void BuildMarkerPrefix(char* buf, size_t size) {
  buf[0] = '\0';
  char name[kMarkerPathBytes];
  if (!gettempfilename(name, sizeof(name), kMarkerName)) return;
  if (name[0] == '/') {
    std::memcpy(buf, name, std::strlen(name) + 1);
    return;
  }
  String cwd = GetCurrentDir();
  const char* rest = std::strncmp(name, "./", 2) == 0 ? name + 2 : name;
  if (cwd.Length() == 0 || static_cast<size_t>(cwd.Length()) + std::strlen(rest) + 2 > size) {
    return;
  }
  cwd.SetZero();
  std::memcpy(buf, cwd.Data(), static_cast<size_t>(cwd.Length()));
  size_t at = static_cast<size_t>(cwd.Length());
  if (buf[at - 1] != '/') buf[at++] = '/';
  std::memcpy(buf + at, rest, std::strlen(rest) + 1);
}

// The files execvp would try for program, in its order: program itself when it holds a "/",
// else each PATH directory (an empty entry is the working directory) followed by it.
std::vector<std::string> ProgramCandidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    candidates.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

void FillVectors(ChildPlan& plan) {
  for (std::string& w : plan.words) plan.argv.push_back(w.data());
  plan.argv.push_back(nullptr);
  static char shell[] = "/bin/sh";
  plan.shellArgv.push_back(shell);
  plan.shellArgv.push_back(nullptr);  // the file, set by the child
  for (size_t i = 1; i < plan.words.size(); ++i) plan.shellArgv.push_back(plan.words[i].data());
  plan.shellArgv.push_back(nullptr);
  if (!plan.words.empty()) plan.programs = ProgramCandidates(plan.words[0]);
  plan.errorTexts = &ErrorTexts();
}

void WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Puts path on descriptor target; when it cannot be opened, target stays closed.
bool Redirect(int target, const char* path, int flags) {
  // The child leads a session: a terminal named here must not become its controlling one.
  int fd = ::open(path, flags | O_NOCTTY, 0600);
  if (fd < 0) {
    ::close(target);
    return false;
  }
  if (fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  }
  return true;
}

[[noreturn]] void RunChild(ChildPlan& plan) {
  if (plan.newSession) ::setsid();
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  sigemptyset(&dflt.sa_mask);
  ::sigaction(SIGPIPE, &dflt, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.redirect) {
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    Redirect(STDIN_FILENO, plan.inPath, O_RDONLY);
    bool outOpen = Redirect(STDOUT_FILENO, plan.outPath, kWrite);
    // One file named for both output streams is shared, so neither overwrites the other.
    if (std::strcmp(plan.outPath, plan.errPath) != 0) {
      Redirect(STDERR_FILENO, plan.errPath, kWrite);
    } else if (outOpen) {
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
    } else {
      ::close(STDERR_FILENO);
    }
  }
  if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) {
    // A working directory that cannot be entered leaves the child where it is.
  }
  char marker[kMarkerPathBytes];
  bool haveMarker = plan.markerPrefix[0] != '\0' &&
                    FormatMarker(marker, sizeof(marker), plan.markerPrefix, ::getpid());
  if (haveMarker) ::unlink(marker);

  int failure = ENOENT;
  bool denied = false;
  for (std::string& program : plan.programs) {
    ::execve(program.c_str(), plan.argv.data(), environ);
    int e = errno;
    if (e == ENOEXEC) {
      // A file without a known executable format is a shell script, as execvp treats it.
      plan.shellArgv[1] = program.data();
      ::execve(plan.shellArgv[0], plan.shellArgv.data(), environ);
      failure = e;
      break;
    }
    if (e == EACCES) {
      denied = true;
      continue;
    }
    if (e == ENOENT || e == ENOTDIR) continue;
    failure = e;
    break;
  }
  if (denied && failure == ENOENT) failure = EACCES;

  if (haveMarker) {
    int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      WriteAll(fd, "exec error: ");
      if (failure >= 0 && failure < kErrorTexts) WriteAll(fd, (*plan.errorTexts)[failure].c_str());
      ::close(fd);
    }
  }
  ::_exit(plan.failureStatus);
}

// The marker's first line (at most kMarkerTextBytes bytes, its line end kept), or "exec error"
// when it is empty, no regular file of ours or cannot be read. The marker is deleted.
String ReadMarker(const char* marker) {
  String text = "exec error";
  UniqueFd fd(::open(marker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.Get() >= 0 && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    char buf[kMarkerTextBytes];
    ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n > 0) {
      const char* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
      text.CopyData(buf, lf != nullptr ? static_cast<int>(lf - buf) + 1 : static_cast<int>(n));
    }
  }
  ::unlink(marker);
  return text;
}

bool MarkerExists(const char* marker) {
  struct stat st;
  return ::lstat(marker, &st) == 0;
}

void* WaitForChild(void* arg) {
  const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// A child left running is waited for by a small detached thread of its own, so that it never
// lingers as a finished entry; only that one pid is waited for, never another thread's child.
void ReapLater(pid_t pid) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(PTHREAD_STACK_MIN, 256 * 1024));
  pthread_t thread;
  pthread_create(&thread, &attr, WaitForChild, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  pthread_attr_destroy(&attr);
}

// SIGKILL to the child's whole process group; to the child alone while it has not yet started
// its own session.
bool KillChild(pid_t pid) {
  if (::kill(-pid, SIGKILL) == 0) return true;
  return errno == ESRCH && ::kill(pid, SIGKILL) == 0;
}

using Clock = std::chrono::steady_clock;

// Polls the child until it ends (true, status set) or until the deadline passes (false). The
// pauses between looks grow from 1 to 20 ms, so a quick program is collected at once.
bool WaitUntil(pid_t pid, Clock::time_point deadline, bool limited, int& status) {
  int pauseMs = 1;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = SIGKILL;  // cannot happen for our own child; read as a kill
      return true;
    }
    Clock::time_point now = Clock::now();
    if (limited && now >= deadline) return false;
    Clock::duration pause = std::chrono::milliseconds(pauseMs);
    if (limited) pause = std::min<Clock::duration>(pause, deadline - now);
    std::this_thread::sleep_for(pause);
    pauseMs = std::min(pauseMs * 2, 20);
  }
}

pid_t StartChild(ChildPlan& plan) {
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  return pid;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const char* cmdline) {
  std::vector<std::string> words;
  if (cmdline == nullptr) return words;
  const char* p = cmdline;
  int used = 0;
  while (static_cast<int>(words.size()) < kMaxCommandWords) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    std::string word;
    if (*p == '\'' || *p == '"') {
      const char quote = *p++;
      const char* end = std::strchr(p, quote);
      if (end == nullptr) end = p + std::strlen(p);
      word.assign(p, end);
      p = *end == quote ? end + 1 : end;
    } else {
      // The first byte belongs to the word even when it is a tab.
      const char* end = p + 1;
      while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
      word.assign(p, end);
      p = *end != '\0' ? end + 1 : end;
    }
    used += static_cast<int>(word.size()) + 1;
    if (used > kCommandWordBytes) break;
    words.push_back(std::move(word));
  }
  return words;
}

String QuoteShellWord(const String& text) {
  String quoted = "'";
  for (int i = 1; i <= text.Length(); ++i) {
    if (text[i] == '\'') {
      quoted += "'\\''";
    } else {
      quoted += text[i];
    }
  }
  quoted += '\'';
  return quoted;
}

int SystemEx2(const char* cmdline, const char* workDir, const char* inPath, const char* outPath,
              const char* errPath, int timeoutMs, int& exitCode, String& err) {
  err = "";
  ChildPlan plan;
  plan.words = SplitCommandLine(cmdline);
  FillVectors(plan);
  plan.workDir = workDir;
  if (inPath != nullptr) plan.inPath = inPath;
  if (outPath != nullptr) plan.outPath = outPath;
  if (errPath != nullptr) plan.errPath = errPath;
  BuildMarkerPrefix(plan.markerPrefix, sizeof(plan.markerPrefix));

  const Clock::time_point start = Clock::now();
  const pid_t pid = StartChild(plan);
  if (pid < 0) {
    err = "fork error";
    return 0;
  }
  char marker[kMarkerPathBytes] = {};
  if (plan.markerPrefix[0] != '\0') FormatMarker(marker, sizeof(marker), plan.markerPrefix, pid);
  auto isExecFailure = [&](int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == kExecFailureStatus && marker[0] != '\0' &&
           MarkerExists(marker);
  };

  int status = 0;
  if (timeoutMs == -1) {
    exitCode = 0;
    if (!WaitUntil(pid, start + std::chrono::seconds(1), true, status)) {
      ReapLater(pid);
      return 1;
    }
    if (isExecFailure(status)) {
      ::unlink(marker);
      err = "exec error";
      return 0;
    }
    exitCode = WEXITSTATUS(status);
    return 1;
  }

  // The limit is looked at once per whole second: the child is killed at the first whole
  // second after the start at which more than timeoutMs have passed.
  const bool limited = timeoutMs != 0;
  const int killAfter = timeoutMs < 0 ? 0 : timeoutMs / 1000 + 1;
  if (!WaitUntil(pid, start + std::chrono::seconds(killAfter), limited, status)) {
    do {
      if (!KillChild(pid)) {
        ReapLater(pid);
        err = "cannot terminate process";
        return 0;
      }
    } while (!WaitUntil(pid, Clock::now() + std::chrono::milliseconds(20), true, status));
  }

  if (WIFSIGNALED(status)) {
    err = "abnormal termination";
    return 0;
  }
  if (isExecFailure(status)) {
    err = ReadMarker(marker);
    return 0;
  }
  exitCode = WEXITSTATUS(status);
  return 1;
}

int SystemEx(const char* cmdline, const char* workDir, int timeoutMs, int& exitCode, String& err) {
  return SystemEx2(cmdline, workDir, "/dev/null", "/dev/null", "/dev/null", timeoutMs, exitCode,
                   err);
}

int RunShellCommand(const char* text) {
  ChildPlan plan;
  plan.words = {"/bin/sh", "-c", text != nullptr ? text : ""};
  FillVectors(plan);
  plan.newSession = false;
  plan.redirect = false;
  plan.failureStatus = kShellFailureStatus;
  const pid_t pid = StartChild(plan);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
