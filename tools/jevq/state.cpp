#include "jevq/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// Values may hold line breaks (a search text, a path): they are written with backslash escapes.
std::string EscapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

int MakeDirectories(const std::string& dir, std::string& err) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      err = SystemError("cannot create the state directory", part);
      return 0;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = "the state directory '" + dir + "' is not a directory";
    return 0;
  }
  return 1;
}

}  // namespace

long long SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int ResolveStateDirectory(const std::string& dirOption, std::string& dir, std::string& err) {
  err.clear();
  if (!dirOption.empty()) {
    dir = dirOption;
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/jev";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    dir = std::string(home) + "/.local/state/jev";
  } else {
    err = "no state directory: set XDG_STATE_HOME or HOME, or give --state-dir DIR";
    return 0;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return MakeDirectories(dir, err);
}

std::string StateFileName(const std::string& kind, const std::string& identity) {
  // FNV-1a: the name only has to differ between identities; the identity itself is stored in
  // the file for whoever looks at it.
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : identity) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", h);
  return kind + "-" + hex + ".state";
}

int LoadState(const std::string& dir, const std::string& name, StateValues& values,
              std::string& err) {
  err.clear();
  values.clear();
  std::string path = dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return 0;
    err = SystemError("cannot read the state file", path);
    return -1;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = UnescapeValue(line.substr(eq + 1));
  }
  if (in.bad()) {
    err = SystemError("cannot read the state file", path);
    return -1;
  }
  return 1;
}

int SaveState(const std::string& dir, const std::string& name, const StateValues& values,
              std::string& err) {
  err.clear();
  std::ostringstream text;
  text << "# jevq check state; removing it starts the check afresh\n";
  for (const auto& [key, value] : values) text << key << '=' << EscapeValue(value) << '\n';
  std::string content = text.str();

  std::string path = dir + "/" + name;
  std::string temp = dir + "/." + name + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));  // mode 0600
  if (fd.Get() < 0) {
    err = SystemError("cannot create a temporary state file in", dir);
    return 0;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.Get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == content.size() && ::fsync(fd.Get()) == 0;
  if (ok) ok = ::close(fd.Release()) == 0;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    err = SystemError("cannot write the state file", path);
    ::unlink(temp.c_str());
    return 0;
  }
  return 1;
}

int LockState(const std::string& dir, const std::string& name, long long deadlineMs, UniqueFd& lock,
              std::string& err) {
  err.clear();
  std::string path = dir + "/" + name + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    err = SystemError("cannot open the lock file", path);
    return 0;
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      err = SystemError("cannot lock", path);
      return 0;
    }
    if (SteadyNowMs() >= deadlineMs) {
      err = "another run of the same check still holds '" + path + "'";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  lock = std::move(fd);
  return 1;
}
