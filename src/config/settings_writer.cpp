#include "config/settings_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/handles.h"
#include "config/config_file.h"

namespace {

std::atomic<ConfigRenameFunction>& RenameHook() {
  static std::atomic<ConfigRenameFunction> hook{nullptr};
  return hook;
}

// A value may not hold a line break: in the file it would start a line of its own, which the
// next load would read as another key.
std::string CutAtLineEnd(std::string value) {
  size_t end = value.find_first_of(std::string("\0\r\n", 3));
  if (end != std::string::npos) value.resize(end);
  return value;
}

std::string SavedValue(const TJEVSettings& s, const ConfigKey& key) {
  switch (key.kind) {
    case ConfigKeyKind::kText:
      return CutAtLineEnd(ToStdString(s.*key.text));
    case ConfigKeyKind::kList: {
      // Blanks separate the entries in the file; a line break inside an entry travels escaped,
      // and the loader decodes it again.
      std::string list = ToStdString((s.*key.text).ReplaceAll("\r\n", " ", 1));
      list.resize(list.find('\0') == std::string::npos ? list.size() : list.find('\0'));
      return ToStdString(jevEncodeStrings(FromStdString(list)));
    }
    case ConfigKeyKind::kNumber:
      return std::to_string(s.*key.number);
    case ConfigKeyKind::kSwitch:
      return s.*key.number != 0 ? "1" : "0";
  }
  return std::string();
}

// Replaces the value of a saved key inside piece, which starts at valueStart.
void ReplaceValue(const TJEVSettings& s, const ConfigKey& key, size_t valueStart,
                  std::string& piece) {
  if (key.kind == ConfigKeyKind::kSwitch) {
    // Only the switch's one byte changes; the rest of the line stays as the operator wrote it.
    char mark = s.*key.number != 0 ? '1' : '0';
    bool hasByte =
        valueStart < piece.size() && piece[valueStart] != '\r' && piece[valueStart] != '\n';
    if (hasByte) {
      piece[valueStart] = mark;
    } else {
      piece.insert(valueStart, 1, mark);
    }
    return;
  }
  // The rest of the line is the value; it is cut so that the line with CR LF fits 1024 bytes.
  std::string value = SavedValue(s, key);
  size_t room = valueStart < 1020 ? 1020 - valueStart : 0;
  if (value.size() > room) value.resize(room);
  piece.resize(valueStart);
  piece += value;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes data into a new file at path with the given permission bits and flushes it to disk.
// A stale file of that name is removed first; a symbolic link there is never followed.
bool WriteNewFile(const std::string& path, const std::string& data, const struct stat& like) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.Get() < 0) return false;
  // The file holds the password: it gets exactly the owner and bits of the file it replaces.
  bool ok = ::fchmod(fd.Get(), like.st_mode & 07777) == 0 &&
            (::geteuid() != 0 || ::fchown(fd.Get(), like.st_uid, like.st_gid) == 0) &&
            WriteAll(fd.Get(), data) && ::fsync(fd.Get()) == 0;
  ok = (::close(fd.Release()) == 0) && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) ::fsync(fd.Get());
}

}  // namespace

void SetConfigRenameForTesting(ConfigRenameFunction rename) { RenameHook().store(rename); }

int TJEVSettings::SaveOptions(String& err) {
  std::lock_guard<std::mutex> lock(optmutex);
  return SaveOptions_(err);
}

int TJEVSettings::SaveOptions_(String& err) {
  err = "";
  std::span<const ConfigKey> keys = ConfigKeys();
  std::vector<bool> written(keys.size(), false);

  PutRight(err);
  cfgPath[sizeof(cfgPath) - 1] = '\0';
  if (cfgPath[0] == '\0') {
    err = "Configuration file is not specified";
    return 0;
  }
  const std::string path = cfgPath;

  UniqueFile in(std::fopen(path.c_str(), "re"));
  struct stat st;
  if (!in || ::fstat(fileno(in.get()), &st) != 0) {
    err = String("Cannot open configuration file '") + cfgPath + "'";
    return 0;
  }

  std::string previous;
  std::string next;
  std::string piece;
  std::string name;
  while (ReadConfigPiece(in.get(), piece)) {
    previous += piece;
    size_t valueStart = 0;
    if (SplitKeyLine(piece, name, valueStart)) {
      const ConfigKey* key = FindConfigKey(name);
      if (key != nullptr && key->saved) {
        ReplaceValue(*this, *key, valueStart, piece);
        written[static_cast<size_t>(key - keys.data())] = true;
      }
    }
    if (piece.empty() || piece.back() != '\n') piece += "\r\n";
    next += piece;
  }
  // Writing back half a file would lose the rest of it.
  if (std::ferror(in.get())) {
    err = String("Cannot read configuration file '") + cfgPath + "'";
    return 0;
  }
  in.reset();

  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].saved || written[i]) continue;
    if (!keys[i].savedWhenEmpty && (this->*keys[i].text).Length() == 0) continue;
    next += keys[i].name;
    next += '=';
    next += SavedValue(*this, keys[i]);
    next += "\r\n";
  }

  const std::string newPath = path + ".New";
  if (!WriteNewFile(newPath, next, st)) {
    err = String("Cannot create new configuration file '") + newPath.c_str() + "'";
    return 0;
  }

  // The previous content stays reachable as ".Old" while the file itself is replaced in one
  // step, so the configuration file exists at every moment.
  const std::string oldPath = path + ".Old";
  ::unlink(oldPath.c_str());
  if (::link(path.c_str(), oldPath.c_str()) != 0) WriteNewFile(oldPath, previous, st);

  ConfigRenameFunction hook = RenameHook().load();
  int renamed = hook != nullptr ? hook(newPath.c_str(), path.c_str())
                                : ::rename(newPath.c_str(), path.c_str());
  if (renamed != 0) {
    ::unlink(newPath.c_str());
    err = String("Cannot overwrite configuration file '") + cfgPath + "'";
    return 0;
  }
  SyncDirectoryOf(path);
  return 1;
}
