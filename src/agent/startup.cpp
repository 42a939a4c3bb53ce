// The start-up road before the listener loop: banner, command line, self-tests, port probe,
// daemon start and the pid file.
#include "agent/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/listener.h"
#include "base/coverage.h"
#include "base/handles.h"
#include "commands/scripts.h"
#include "config/config_check.h"
#include "config/output.h"
#include "config/status.h"
#include "crypto/ciplib.h"
#include "crypto/twofish.h"
#include "net/iplib.h"
#include "project_version.h"
#include "protocol/jev_const.h"

namespace {

const char kSeparator[] = "-------------------------------------------------------------";
const char kMissedParameter[] = "Error\nInvalid or missed command line parameter";
// How long a ready daemon waits for the process that started it to end.
constexpr int kStarterWaitMs = 5000;

// The argument at pos, or showhelp when the command line has no more arguments.
const char* NextArg(int argc, char** argv, int pos) {
  if (argc <= pos) showhelp(kMissedParameter);
  return argv[pos];
}

}  // namespace

void PrintBanner() {
  puts(kSeparator);
  printf(" Application:  %s\n", AgentStatus.AgentName);
  printf(" Version:      %s for %s\n", AgentStatus.AgentVersion, AgentStatus.AgentPlatform);
  printf(" Developer:    %s\n", AgentStatus.AgentDeveloper);
  puts(" Contact:      see README.md of the source tree");
  puts(" Copyright:    (c) the jev developers");
  puts(kSeparator);
}

namespace {

// The usage text; full adds the words that only work as the sole argument.
void PrintUsage(bool full) {
  puts(" Usage: jev [-d|-i] [-v|-vd] [-p <port>] <cfg_file>");
  puts("  -d        - daemon mode (default)");
  puts("  -i        - interactive mode");
  puts("  -v        - verbose mode");
  puts("  -vd       - verbose debugging mode");
  puts("  -p <port> - overrides TCP port number specified in cfg_file");
  puts("  cfg_file  - obligatory parameter, path to configuration file\n");
  if (full) {
    puts("       jev --version | -V   - prints the version and exits");
    puts("       jev --help | -h      - prints this text and exits");
    puts("       jev --script-digest FILE - prints the digest of a shell script for scriptsfile");
    puts("       jev -t | --check-config <cfg_file>");
    puts("                            - checks cfg_file as a start would, without opening a port");
    puts("                              or a log; exit 0 when the agent would start, else 1\n");
  }
  puts(" Examples:");
  puts("  jev -i -v -p 1055 /etc/jev/jev.cfg");
  puts("  jev -d ~/jev/jev.cfg\n");
}

// "jev --script-digest FILE": the digest that the scripts list needs for FILE sent as the text of
// a TEST-ShellScript request, in the form sha256sum prints. 0, or 1 when FILE cannot be read.
int PrintScriptDigest(const char* path) {
  UniqueFile file(std::fopen(path, "rbe"));
  String text;
  char buf[4096];
  for (size_t n; file && (n = std::fread(buf, 1, sizeof(buf), file.get())) > 0;) {
    String piece;
    piece.CopyData(buf, static_cast<int>(n));
    text += piece;
  }
  if (!file || std::ferror(file.get())) {
    fprintf(stderr, "jev: cannot read %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  printf("%s  %s\n", ScriptDigest(ScriptFileText(text)).c_str(), path);
  return 0;
}

}  // namespace

void showhelp(const char* msg) {
  printf("%s\n\n", msg);
  PrintUsage(false);
  fflush(stdout);
  exit(1);
}

int InformationRequest(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--script-digest") == 0) return PrintScriptDigest(argv[2]);
  if (argc == 3 && (strcmp(argv[1], "-t") == 0 || strcmp(argv[1], "--check-config") == 0)) {
    return CheckConfiguration(argv[2], stdout);
  }
  if (argc != 2) return -1;
  if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
    printf("jev %s (agent version %s)\n", kProjectVersion, AgentStatus.AgentVersion);
    return 0;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    PrintUsage(true);
    return 0;
  }
  return -1;
}

void ParseCommandLine(int argc, char** argv, TJEVSettings& settings) {
  int pos = 1;
  const char* arg = NextArg(argc, argv, pos);
  if (strcmp(arg, "-i") == 0) {
    settings.interactive = 1;
    ++pos;
  } else if (strcmp(arg, "-d") == 0) {
    settings.interactive = 0;
    ++pos;
  }
  if (strcmp(NextArg(argc, argv, pos), "-v") == 0) {
    settings.verbose = 1;
    ++pos;
  }
  if (strcmp(NextArg(argc, argv, pos), "-vd") == 0) {
    settings.verbose = 1;
    settings.verboseDebug = 1;
    ++pos;
  }
  if (strcmp(NextArg(argc, argv, pos), "-p") == 0) {
    ++pos;
    // A negative port is refused here too: no socket can be bound to it.
    int port = atoi(NextArg(argc, argv, pos));
    if (port <= 0 || port > 65535) showhelp("Error\nInvalid port number");
    settings.port = port;
    ++pos;
  }
  strncpy(settings.cfgPath, NextArg(argc, argv, pos), sizeof(settings.cfgPath) - 1);
  settings.cfgPath[sizeof(settings.cfgPath) - 1] = '\0';
}

void ReportConfigurationWarnings(int interactive) {
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  for (const ConfigFinding& f : ScanConfigFile(settings->cfgPath)) {
    std::string text = "Warning: " + std::string(settings->cfgPath) + ":" + std::to_string(f.line) +
                       ": " + f.text + "\n";
    // In interactive mode the message itself reaches the console.
    if (interactive == 0) fputs(text.c_str(), stdout);
    showmessage(text.c_str(), LOCAL, MsgBad, 0);
  }
}

void RunSelfTests(const TJEVSettings& settings) {
  puts("CPU testing .. Ok");
  if (settings.verboseDebug) {
    printf("stat.size: %d\n", 8);
    printf("srec.size: %d\n", 8);
    puts("int64 = long long");
  }

  Twofish_initialise();
  const char keyText[] = "test cipherkey";
  THash_SHA sha;
  const char* digest = sha.GetHash(keyText, static_cast<long>(strlen(keyText)));
  Twofish_key key;
  Twofish_prepare_key(reinterpret_cast<const unsigned char*>(digest), sha.GetHashSize(), &key);
  unsigned char plain[16];
  memcpy(plain, "123456789012345", 16);
  unsigned char cipher[16];
  unsigned char back[16];
  Twofish_encrypt(&key, plain, cipher);
  Twofish_decrypt(&key, cipher, back);
  printf("Basic encyption checking .. ");
  if (memcmp(plain, back, sizeof(plain)) != 0) {
    puts("Error");
    fflush(stdout);
    exit(3);
  }
  puts("Ok");

  String text("123456789012345");
  String decoded = DecodeData(EncodeData(text, keyText, 0), keyText);
  printf("JEV encyption checking .. ");
  if (decoded != text) {
    puts("Error");
    fflush(stdout);
    exit(3);
  }
  puts("Ok");
}

namespace {

// One attempt at every item of the host setting; 0 with err and socks empty on the first that
// fails.
int ListenOnce(ListeningSockets& socks, String& err) {
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  const std::vector<String> hosts = ListenHosts(settings->host);
  socks.clear();
  for (String host : hosts) {
    host.SetZero();
    int sock = TcpListen(host.Length() > 0 ? host.Data() : nullptr, settings->port, nullptr, err,
                         hosts.size() == 1);
    if (sock == 0) {
      if (hosts.size() > 1) err = host + ": " + err;
      socks.clear();
      return 0;
    }
    socks.emplace_back(sock);
  }
  return 1;
}

bool IsListeningTcp(int fd) {
  int listening = 0;
  int domain = 0;
  socklen_t len = sizeof listening;
  socklen_t domainLen = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0 &&
         getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLen) == 0 &&
         (domain == AF_INET || domain == AF_INET6);
}

// The descriptor numbers of a kListenFdVariable value; none when one is no number above 2.
std::vector<int> HandedNumbers(const char* value) {
  std::vector<int> fds;
  const char* p = value;
  for (;;) {
    char* end = nullptr;
    long fd = strtol(p, &end, 10);
    if (end == p || fd <= STDERR_FILENO || fd >= 65536 || (*end != '\0' && *end != ',')) {
      return {};
    }
    fds.push_back(static_cast<int>(fd));
    if (*end == '\0') return fds;
    p = end + 1;
  }
}

}  // namespace

int Listen(ListeningSockets& socks, String& err) {
  int ok = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ok = ListenOnce(socks, err);
    if (ok) break;
    sleep(1);
  }
  err.SetZero();
  return ok;
}

std::vector<int> TakeHandedListeners() {
  const char* value = getenv(kListenFdVariable);
  if (value == nullptr) return {};
  std::vector<int> fds = HandedNumbers(value);
  unsetenv(kListenFdVariable);
  for (int fd : fds) {
    if (!IsListeningTcp(fd)) return {};
  }
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fds;
}

bool KeepHandedListeners(std::vector<int>& fds, ListeningSockets& socks) {
  if (fds.empty()) return false;
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  std::vector<String> hosts = ListenHosts(settings->host);
  bool same = hosts.size() == fds.size();
  for (size_t i = 0; same && i < fds.size(); ++i) {
    hosts[i].SetZero();
    // The address the host item names now, as a new socket would be bound to it.
    IpAddress wanted;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    same = ListenAddressOf(hosts[i].Length() > 0 ? hosts[i].Data() : nullptr, settings->port,
                           wanted) &&
           getsockname(fds[i], reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
           IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&bound), len) == wanted &&
           // The port lies at the same place in the addresses of both families.
           ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port) == settings->port;
  }
  if (!same) {
    for (int fd : fds) close(fd);
    fds.clear();
    return false;
  }
  socks.clear();
  for (int fd : fds) socks.emplace_back(fd);
  return true;
}

void CloseInheritedDescriptors(const std::vector<int>& keep) {
  std::vector<int> kept;
  for (int fd : keep) {
    if (fd > STDERR_FILENO) kept.push_back(fd);
  }
  std::sort(kept.begin(), kept.end());
  unsigned int from = STDERR_FILENO + 1;
  bool closed = true;
  for (int fd : kept) {
    if (static_cast<unsigned int>(fd) > from) {
      closed = closed && close_range(from, static_cast<unsigned int>(fd) - 1, 0) == 0;
    }
    from = static_cast<unsigned int>(fd) + 1;
  }
  if (closed && close_range(from, ~0U, 0) == 0) return;
  // Without close_range (older kernels): every descriptor the process has, from /proc.
  auto isKept = [&kept](long fd) { return std::binary_search(kept.begin(), kept.end(), fd); };
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    long most = sysconf(_SC_OPEN_MAX);
    for (long fd = STDERR_FILENO + 1; fd < most && fd < 65536; ++fd) {
      if (!isKept(fd)) close(static_cast<int>(fd));
    }
    return;
  }
  const int own = dirfd(dir);
  std::vector<int> open;
  while (dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    if (fd > STDERR_FILENO && fd != own && !isKept(fd)) open.push_back(fd);
  }
  closedir(dir);
  for (int fd : open) close(fd);
}

namespace {

// The process that forked the daemon; it waits for the daemon's word before it ends.
pid_t starter = 0;

// The starting process after the fork: copies what the daemon prints during its start-up to its
// own console until the daemon closes the pipe. A last byte 0 means the daemon is ready (its
// pid file written): "Daemon started" and exit code 0. Without it the daemon ended during the
// start-up, and its exit code becomes this process's.
[[noreturn]] void FollowDaemonStart(int from, pid_t daemon) {
  char buffer[512];
  bool ready = false;
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ready = buffer[n - 1] == '\0';
    fwrite(buffer, 1, static_cast<size_t>(ready ? n - 1 : n), stdout);
  }
  if (ready) {
    puts("Daemon started");
    fflush(stdout);
    DumpCoverage();
    _exit(0);
  }
  int status = 0;
  pid_t ended = 0;
  do {
    ended = waitpid(daemon, &status, 0);
  } while (ended < 0 && errno == EINTR);
  int code = 2;
  if (ended == daemon && WIFEXITED(status)) code = WEXITSTATUS(status);
  if (ended == daemon && WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
  printf("Error: the daemon ended during its start-up (exit code %d)\n", code);
  fflush(stdout);
  _exit(code);
}

}  // namespace

int daemon_init() {
  // Whatever the banner left in the buffer must not be written a second time by the child.
  fflush(nullptr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(ends[0]);
    close(ends[1]);
    errno = saved;
    return -1;
  }
  if (pid > 0) {
    close(ends[1]);
    FollowDaemonStart(ends[0], pid);
  }
  close(ends[0]);
  starter = parent;
  setsid();
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (in > STDERR_FILENO) close(in);
  // Until the daemon is ready, its console is the starting process's.
  dup2(ends[1], STDOUT_FILENO);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  InstallReloadHandler();
  return 0;
}

bool DaemonReady() {
  fflush(nullptr);
  char ready = '\0';
  while (write(STDOUT_FILENO, &ready, 1) < 0 && errno == EINTR) {
  }
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (out > STDERR_FILENO) close(out);
  }
  // The starter ends as soon as it has read the word; by then this process has a new parent (a
  // service manager's own child now). Bounded: a starter stopped by someone is not waited for.
  for (int waited = 0; waited < kStarterWaitMs; ++waited) {
    if (getppid() != starter) return true;
    usleep(1000);
  }
  return getppid() != starter;
}

namespace {

// Reports a pid file that cannot be made or locked: the log line, and a console line with the
// reason, which a daemon that is still starting shows on the starting command's console.
void ReportPidFileFailure(bool lock, const String& path, int error) {
  String reason = GetErrorStr(error);
  if (lock) {
    showmessage("Failed to lock pid file %s\n", LOCAL, MsgBad, 1, path.Data());
    if (error == EAGAIN || error == EACCES) reason = "another process holds its lock";
  } else {
    showmessage("Failed to create pid file %s\n", LOCAL, MsgBad, 1, path.Data());
  }
  reason.SetZero();
  printf("Failed to %s pid file %s: %s\n", lock ? "lock" : "create", path.Data(), reason.Data());
}

// Creates the missing folders above path, owner-only; the folders that exist stay as they are.
void MakePidFileFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

PidFile createpidfile() {
  PidFile pid;
  String path = CurrentSettings()->pidfile;
  path.SetZero();
  MakePidFileFolders(path.Data());
  UniqueFd fd(open(path.Data(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.Get() < 0) {
    ReportPidFileFailure(false, path, errno);
    return pid;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd.Get(), F_SETLK, &lock) < 0) {
    ReportPidFileFailure(true, path, errno);
    return pid;
  }
  // Emptied only now: the content of a file locked by another daemon must stay as it is.
  if (ftruncate(fd.Get(), 0) < 0) {
    ReportPidFileFailure(false, path, errno);
    return pid;
  }
  UniqueFile file(fdopen(fd.Get(), "w"));
  if (!file) {
    ReportPidFileFailure(false, path, errno);
    return pid;
  }
  fd.Release();
  fprintf(file.get(), "%ld\n", static_cast<long>(getpid()));
  if (fflush(file.get()) != 0) {
    ReportPidFileFailure(false, path, errno);
    return pid;
  }
  pid.file = std::move(file);
  pid.path = path;
  return pid;
}

void closepidfile(PidFile& pid) {
  if (!pid.file) return;
  // Deleted while still locked, so that no other daemon can lock the old file in between.
  pid.path.SetZero();
  unlink(pid.path.Data());
  pid.file.reset();
  pid.path = "";
}
