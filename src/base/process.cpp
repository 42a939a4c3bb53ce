#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/handles.h"
#include "base/proctree.h"

extern char** environ;

namespace {

// The shell of RunShellCommand that cannot start ends like the C library's system makes it end.
constexpr int kShellFailureStatus = 127;
// How long the stop waits for killed children to be gone.
constexpr int kKillWaitMs = 1000;

// The most strays one look reaps before it looks at each child in turn.
constexpr int kStrayBatch = 16;

// The children the agent waits for and the files its runs keep while they are in use, so that
// the agent's stop can end and delete them.
class Registry {
 public:
  // Admits one start; false once the agent is stopping.
  bool BeginStart() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    ++starting_;
    return true;
  }
  // Ends what BeginStart admitted: records pid (when a child was started) as running; endAtStop
  // says whether the stop ends it.
  void EndStart(pid_t pid, bool endAtStop) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid > 0) children_[pid] = endAtStop;
    if (--starting_ == 0) idle_.notify_all();
  }
  // The child has ended: forgets and reaps it in one step under the lock, so that the collection
  // of strays cannot take it in between (its run would then find no child to reap), and a pid in
  // the registry never names another process. The reap does not wait: the child has ended.
  bool ForgetAndReap(pid_t pid, int& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.erase(pid);
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // Creates path and records it; -1 once the agent is stopping.
  int CreateFile(const char* path, mode_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      errno = ECANCELED;
      return -1;
    }
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    files_.insert(path);
    return fd;
  }
  void RemoveFile(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ::unlink(path);
    auto it = files_.find(path);
    if (it != files_.end()) files_.erase(it);
  }
  // Stops every new start and file, waits for the starts under way, and gives the children to
  // end at the stop and the files in use.
  void Stop(std::vector<pid_t>& children, std::vector<std::string>& files) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    idle_.wait(lock, [this] { return starting_ == 0; });
    for (const auto& [pid, endAtStop] : children_) {
      if (endAtStop) children.push_back(pid);
    }
    files.assign(files_.begin(), files_.end());
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  // Reaps the ended children that no run waits for. Under the lock no start is under way, so a
  // child that is not recorded is not one that a run is about to record.
  void CollectStrays() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (starting_ > 0) return;
    for (int i = 0; i < kStrayBatch; ++i) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      // The first one that has ended is a run's own: its thread collects it; the others are
      // looked up one by one.
      if (children_.count(info.si_pid) != 0) break;
      ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
    for (pid_t pid : ProcessChildren(::getpid())) {
      if (children_.count(pid) == 0) ::waitpid(pid, nullptr, WNOHANG);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;             // guarded by mutex_
  int starting_ = 0;                  // guarded by mutex_
  std::map<pid_t, bool> children_;    // guarded by mutex_
  std::multiset<std::string> files_;  // guarded by mutex_
};

// Never destroyed: a detached thread that waits for a child may still use it while the
// process ends.
Registry& Children() {
  static Registry& registry = *new Registry;
  return registry;
}

// What a child is started with, prepared before the start.
struct ChildPlan {
  std::vector<std::string> words;
  std::vector<char*> argv;            // the words, then null
  std::vector<std::string> programs;  // the files to try in order
  std::vector<char*> shellArgv;       // "/bin/sh", the file, the other words, null
  bool redirect = true;
  const char* inPath = "/dev/null";  // null: the agent's own standard input
  bool thirdOnOut = false;           // descriptor 3 shares the output file too
  const char* outPath = "/dev/null";
  const char* errPath = "/dev/null";
  const char* workDir = nullptr;
};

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
  plan.shellArgv.push_back(nullptr);  // the file, set when it is run
  for (size_t i = 1; i < plan.words.size(); ++i) plan.shellArgv.push_back(plan.words[i].data());
  plan.shellArgv.push_back(nullptr);
  if (!plan.words.empty()) plan.programs = ProgramCandidates(plan.words[0]);
}

// Opens path for a child's stream, above the standard descriptors and close-on-exec. Opened
// without blocking (a FIFO or a device must not hold the agent's thread), then blocking again
// as the program expects. -1 when it cannot be opened.
int OpenStream(const char* path, int flags) {
  // The child leads a session: a terminal named here must not become its controlling one.
  int fd = ::open(path, flags | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  if (fd <= STDERR_FILENO) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
    if (fd < 0) return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// The set-up of one start: the child's own session, SIGPIPE at its default, an empty signal
// mask, the streams, the working directory, and no other descriptor of the agent.
class SpawnSetup {
 public:
  explicit SpawnSetup(const ChildPlan& plan) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t dflt;
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &dflt);
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (plan.redirect) {
      constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
      if (plan.inPath != nullptr) Put(STDIN_FILENO, OpenStream(plan.inPath, O_RDONLY));
      const int out = OpenStream(plan.outPath, kWrite);
      Put(STDOUT_FILENO, out);
      // One file named for both output streams is shared, so neither overwrites the other.
      if (std::strcmp(plan.outPath, plan.errPath) != 0) {
        Put(STDERR_FILENO, OpenStream(plan.errPath, kWrite));
      } else if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions_, out, STDERR_FILENO);
      } else {
        posix_spawn_file_actions_addclose(&actions_, STDERR_FILENO);
      }
    }
    // A working directory that cannot be entered leaves the child where the agent is.
    if (plan.workDir != nullptr && ::access(plan.workDir, X_OK) == 0) {
      int dir = ::open(plan.workDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        held_.emplace_back(dir);
        posix_spawn_file_actions_addfchdir_np(&actions_, dir);
      }
    }
    int firstClosed = STDERR_FILENO + 1;
    if (plan.redirect && plan.thirdOnOut) {
      posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, firstClosed);
      ++firstClosed;
    }
    // Every descriptor the agent opens is close-on-exec; this also covers one that is not.
    posix_spawn_file_actions_addclosefrom_np(&actions_, firstClosed);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // Starts file with argv: 0 and pid set, or the error number of the failure.
  int Start(const char* file, char* const* argv, pid_t& pid) const {
    return posix_spawn(&pid, file, &actions_, &attr_, argv, environ);
  }

 private:
  // Puts fd on target in the child, or leaves target closed when fd is -1.
  void Put(int target, int fd) {
    if (fd < 0) {
      posix_spawn_file_actions_addclose(&actions_, target);
      return;
    }
    held_.emplace_back(fd);
    posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  std::vector<UniqueFd> held_;  // the descriptors opened for the child, closed after the start
};

// Starts the plan's program as execvp would find and run it: each candidate in turn, a file
// without a known executable format run by /bin/sh. 0 with pid set, or the error number.
int StartProgram(ChildPlan& plan, pid_t& pid) {
  SpawnSetup setup(plan);
  int failure = ENOENT;
  bool denied = false;
  for (std::string& program : plan.programs) {
    struct stat st;
    // A file that is not there at an absolute path need not be tried in a child.
    if (program[0] == '/' && ::stat(program.c_str(), &st) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
      continue;
    }
    int e = setup.Start(program.c_str(), plan.argv.data(), pid);
    if (e == 0) return 0;
    if (e == ENOEXEC) {
      plan.shellArgv[1] = program.data();
      if (setup.Start(plan.shellArgv[0], plan.shellArgv.data(), pid) == 0) return 0;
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
  return failure;
}

// No process could be made at all, as opposed to a program that could not be run.
bool IsStartFailure(int e) { return e == EAGAIN || e == ENOMEM || e == ENOSYS; }

// Starts the plan as a recorded child: 0 with pid set, or the error number (ECANCELED while the
// agent stops).
int StartRecorded(ChildPlan& plan, bool endAtStop, pid_t& pid) {
  Registry& registry = Children();
  if (!registry.BeginStart()) return ECANCELED;
  int e = StartProgram(plan, pid);
  registry.EndStart(e == 0 ? pid : -1, endAtStop);
  return e;
}

// Looks whether the child has ended (waiting for it when block); when it has, forgets it,
// reaps it and gives its status. 1: ended; 0: still running; -1: no such child.
int CollectChild(pid_t pid, bool block, int& status) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) break;
    if (errno != EINTR) return -1;
  }
  if (info.si_pid == 0) return 0;
  return Children().ForgetAndReap(pid, status) ? 1 : -1;
}

void* WaitForChild(void* arg) {
  const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int status = 0;
  CollectChild(pid, true, status);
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

// SIGKILL to the child and everything it brought: its session, its process group and every
// descendant through the parent chain, each stopped first so that none escapes by starting
// another. false when the child itself could not be signalled.
bool KillChild(pid_t pid) {
  ProcessTree tree({pid});
  tree.Freeze();
  return tree.Signal(SIGKILL);
}

using Clock = std::chrono::steady_clock;

// Polls the child until it ends (true, status set) or until the deadline passes (false). The
// pauses between looks grow from 1 to 20 ms, so a quick program is collected at once.
bool WaitUntil(pid_t pid, Clock::time_point deadline, bool limited, int& status) {
  int pauseMs = 1;
  for (;;) {
    int r = CollectChild(pid, false, status);
    if (r == 1) return true;
    if (r < 0) {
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
  return SystemEx2(SplitCommandLine(cmdline), workDir, inPath, outPath, errPath, timeoutMs,
                   exitCode, err);
}

int SystemEx2(std::vector<std::string> words, const char* workDir, const char* inPath,
              const char* outPath, const char* errPath, int timeoutMs, int& exitCode, String& err) {
  err = "";
  ChildPlan plan;
  plan.words = std::move(words);
  FillVectors(plan);
  plan.workDir = workDir;
  if (inPath != nullptr) plan.inPath = inPath;
  if (outPath != nullptr) plan.outPath = outPath;
  if (errPath != nullptr) plan.errPath = errPath;

  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  // A child started not to be waited for is meant to outlive the request, and the stop too.
  const int failure = StartRecorded(plan, timeoutMs != -1, pid);
  if (failure == ECANCELED || IsStartFailure(failure)) {
    err = "fork error";
    return 0;
  }
  if (failure != 0) {
    err = "exec error";
    if (timeoutMs != -1) (err += ": ") += std::strerror(failure);
    return 0;
  }

  int status = 0;
  if (timeoutMs == -1) {
    exitCode = 0;
    if (!WaitUntil(pid, start + std::chrono::seconds(1), true, status)) {
      ReapLater(pid);
      return 1;
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    return 1;
  }

  // The limit is looked at once per whole second: the child is killed at the first whole
  // second after the start at which more than timeoutMs have passed.
  const bool limited = timeoutMs != 0;
  const int killAfter = timeoutMs < 0 ? 0 : timeoutMs / 1000 + 1;
  // Below -1 the limit has passed before the first look: the program is killed before it can
  // end on its own, as quick as it may be.
  if (timeoutMs < -1 || !WaitUntil(pid, start + std::chrono::seconds(killAfter), limited, status)) {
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
  exitCode = WEXITSTATUS(status);
  return 1;
}

int SystemEx(const char* cmdline, const char* workDir, int timeoutMs, int& exitCode, String& err) {
  return SystemEx2(cmdline, workDir, "/dev/null", "/dev/null", "/dev/null", timeoutMs, exitCode,
                   err);
}

namespace {

// Starts the plan as a child that the agent's stop ends and waits for it without a time-out:
// its wait status, -1 when no child could be created, or notRun when its program could not be
// run.
int StartAndWait(ChildPlan& plan, int notRun) {
  pid_t pid = -1;
  const int failure = StartRecorded(plan, true, pid);
  if (failure == ECANCELED || IsStartFailure(failure)) return -1;
  if (failure != 0) return notRun;
  int status = 0;
  if (CollectChild(pid, true, status) != 1) return -1;
  return status;
}

}  // namespace

int RunShellCommand(const char* text) {
  ChildPlan plan;
  plan.words = {"/bin/sh", "-c", text != nullptr ? text : ""};
  FillVectors(plan);
  plan.redirect = false;
  return StartAndWait(plan, kShellFailureStatus << 8);
}

int RunWithOutput(std::vector<std::string> words, const char* outPath) {
  ChildPlan plan;
  plan.words = std::move(words);
  FillVectors(plan);
  plan.inPath = nullptr;
  plan.outPath = outPath;
  plan.errPath = outPath;
  plan.thirdOnOut = true;
  return StartAndWait(plan, kNotRun);
}

void EndRunningChildren(int graceMs) {
  std::vector<pid_t> children;
  std::vector<std::string> files;
  Children().Stop(children, files);
  if (!children.empty()) {
    ProcessTree tree(children);
    // Stopped first, so that none starts another one unseen; then asked to end, and let run.
    tree.Freeze();
    tree.Signal(SIGTERM);
    tree.Signal(SIGCONT);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    while (tree.AnyRunning() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is left, and whatever the rest started meanwhile.
    tree.Freeze();
    tree.Signal(SIGKILL);
    // The kill takes effect at once, but the files below must not go while a child still runs.
    const Clock::time_point killed = Clock::now() + std::chrono::milliseconds(kKillWaitMs);
    while (tree.AnyRunning() && Clock::now() < killed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (const std::string& file : files) ::unlink(file.c_str());
}

void AllowChildren() { Children().Resume(); }

void CollectStrayChildren() { Children().CollectStrays(); }

int CreateRunFile(const char* path, mode_t mode) { return Children().CreateFile(path, mode); }

void RemoveRunFile(const char* path) { Children().RemoveFile(path); }
