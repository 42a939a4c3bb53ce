#include "config/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/handles.h"
#include "config/config_file.h"

std::mutex optmutex;

namespace {

// The published record and the small lock that swaps it; readers hold it only to copy the
// pointer, so they never wait for a load. version counts the publishes; it changes only under
// the lock, together with current.
struct Published {
  std::mutex mutex;
  std::shared_ptr<const TJEVSettings> current = std::make_shared<const TJEVSettings>();
  std::atomic<uint64_t> version{1};
};

// Each thread's copy of the pointer and the version it was taken at (0: none yet).
struct ThreadCopy {
  uint64_t version = 0;
  std::shared_ptr<const TJEVSettings> settings;
};

Published& ThePublished() {
  static Published published;
  return published;
}

bool IsValueTail(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ApplyLoadDefaults(TJEVSettings& s) {
  for (const ConfigKey& key : ConfigKeys()) {
    if (!key.hasDefault) continue;
    if (key.text != nullptr) {
      s.*key.text = key.textDefault;
    } else {
      s.*key.number = key.numberDefault;
    }
  }
}

void ApplyPiece(TJEVSettings& s, const std::string& piece) {
  std::string name;
  size_t valueStart = 0;
  if (!SplitKeyLine(piece, name, valueStart)) return;
  const ConfigKey* key = FindConfigKey(name);
  if (key == nullptr) return;

  size_t valueEnd = piece.size();
  while (valueEnd > valueStart && IsValueTail(piece[valueEnd - 1])) --valueEnd;
  std::string value = piece.substr(valueStart, valueEnd - valueStart);

  switch (key->kind) {
    case ConfigKeyKind::kText:
      s.*key->text = FromStdString(value);
      break;
    case ConfigKeyKind::kNumber:
      // The first port line wins, and a port given on the command line beats the file.
      if (key->number == &TJEVSettings::port && s.port != 0) break;
      s.*key->number = std::atoi(value.c_str());
      break;
    case ConfigKeyKind::kSwitch:
      s.*key->number = (!value.empty() && value[0] == '1') ? 1 : 0;
      break;
    case ConfigKeyKind::kList: {
      String list = jevDecodeStrings(FromStdString(value));
      list.Trim();
      list.RemoveRepeats(' ');
      s.*key->text = list.ReplaceAll(" ", "\r\n", 1);
      break;
    }
  }
}

// Index just past the last '/' of s, or 0 when it has none.
size_t DirectoryPartLength(const std::string& s) {
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

TJEVSettings::TJEVSettings() = default;
TJEVSettings::~TJEVSettings() = default;

void TJEVSettings::PutRight(String& err) {
  effectiveFilter = "\r\n";
  for (int i = 1; i <= filtermarks.Length(); ++i) {
    String entry = filterlist.GetWord(i, '\n');
    entry.Trim();
    if (entry.Length() == 0) {
      err = "FilterMarks has less items than FilterList";
      break;
    }
    if (filtermarks[i] == '1') {
      effectiveFilter += entry;
      effectiveFilter += "\r\n";
    }
  }

  std::string agent = ToStdString(jevpath);
  size_t dirLength = DirectoryPartLength(agent);
  if (dirLength > 0) {
    String dir = FromStdString(agent.substr(0, dirLength));
    for (String* scriptPath : {&cpuusagescript, &proclistscript, &proccntscript}) {
      if (scriptPath->Pos('/') == 0) *scriptPath = dir + *scriptPath;
    }
  }

  std::string dir = ToStdString(tmpdir);
  if (!IsDirectory(dir)) {
    const char* env = std::getenv("TMPDIR");
    if (env == nullptr) env = std::getenv("TMP");
    dir = (env != nullptr && IsDirectory(env)) ? env : ".";
  }
  // The root directory keeps its one '/'; an empty name would not name it any more.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  tmpdir = FromStdString(dir);
  const char* current = std::getenv("TMPDIR");
  if (current == nullptr || dir != current) ::setenv("TMPDIR", dir.c_str(), 1);
}

int TJEVSettings::LoadAllowLists_(String& err) {
  AllowLists lists;
  if (!LoadAllowLists(programsfile, scriptsfile, cfgPath, lists, err)) return 0;
  allowLists = std::make_shared<const AllowLists>(std::move(lists));
  return 1;
}

int TJEVSettings::LoadOptions(String& err) {
  std::lock_guard<std::mutex> lock(optmutex);
  return LoadOptions_(err);
}

int TJEVSettings::LoadOptions_(String& err) {
  err = "";
  TJEVSettings copy = *this;
  ApplyLoadDefaults(copy);
  copy.cfgPath[sizeof(copy.cfgPath) - 1] = '\0';
  if (copy.cfgPath[0] == '\0') {
    err = "Configuration file is not specified";
    return 0;
  }

  UniqueFile file(std::fopen(copy.cfgPath, "re"));
  if (!file) {
    err = String("Cannot open configuration file '") + copy.cfgPath + "'";
    return 0;
  }
  std::string piece;
  while (ReadConfigPiece(file.get(), piece)) ApplyPiece(copy, piece);
  // A read that stops half-way would load a part of the file as if it were all of it.
  if (std::ferror(file.get())) {
    err = String("Cannot read configuration file '") + copy.cfgPath + "'";
    return 0;
  }
  file.reset();

  copy.PutRight(err);
  if (copy.timeout == 0) copy.timeout = 4000;

  int result = 1;
  if (String listErr; !copy.LoadAllowLists_(listErr)) {
    err += String("  ") + listErr + "!\n";
    result = 0;
  }
  if (copy.port == 0) {
    err += "  TCP post is not specified!\n";
    result = 0;
  }
  if (copy.password.Length() == 0) {
    err += "  Password is not specified!\n";
    result = 0;
  }
  std::string agent = ToStdString(copy.jevpath);
  if (agent.empty() || agent[0] != '/') {
    err += "  Full path to the agent is not specified!\n";
    result = 0;
  } else if (!IsRegularFile(agent)) {
    err += "  Invalid path to the agent!\n";
    result = 0;
  }
  if (result == 0) return 0;

  *this = std::move(copy);
  return 1;
}

// A thread takes the lock only when a publish happened since its last look; otherwise it hands
// out its own copy of the pointer, which still names the current record. The record lives as
// long as any pointer to it, whichever thread took it.
std::shared_ptr<const TJEVSettings> CurrentSettings() {
  Published& published = ThePublished();
  thread_local ThreadCopy copy;
  if (copy.version != published.version.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(published.mutex);
    // The copy gets a control block of its own, which holds the shared pointer: the pointers
    // this thread hands out then count on it, not on the record's block every thread shares.
    auto holder = std::make_shared<const std::shared_ptr<const TJEVSettings>>(published.current);
    copy.settings = std::shared_ptr<const TJEVSettings>(holder, holder->get());
    copy.version = published.version.load(std::memory_order_relaxed);
  }
  return copy.settings;
}

void PublishSettings(TJEVSettings settings) {
  std::lock_guard<std::mutex> lock(optmutex);
  PublishSettings_(std::move(settings));
}

void PublishSettings_(TJEVSettings settings) {
  auto next = std::make_shared<const TJEVSettings>(std::move(settings));
  Published& published = ThePublished();
  std::shared_ptr<const TJEVSettings> previous;
  {
    std::lock_guard<std::mutex> lock(published.mutex);
    previous = std::exchange(published.current, std::move(next));
    published.version.fetch_add(1, std::memory_order_release);
  }
  // previous is released here, outside the swap lock.
}

int ReloadSettings(String& err) {
  std::lock_guard<std::mutex> lock(optmutex);
  TJEVSettings copy = *CurrentSettings();
  if (!copy.LoadOptions_(err)) return 0;
  PublishSettings_(std::move(copy));
  return 1;
}

void ChangeSettings(const std::function<void(TJEVSettings&)>& change) {
  std::lock_guard<std::mutex> lock(optmutex);
  TJEVSettings copy = *CurrentSettings();
  change(copy);
  PublishSettings_(std::move(copy));
}

int ChangeAndSaveSettings(const std::function<void(TJEVSettings&)>& change, String& err) {
  std::lock_guard<std::mutex> lock(optmutex);
  TJEVSettings copy = *CurrentSettings();
  change(copy);
  int result = copy.SaveOptions_(err);
  PublishSettings_(std::move(copy));
  return result;
}
