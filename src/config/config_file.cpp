#include "config/config_file.h"

#include <array>
#include <cstring>

namespace {

constexpr ConfigKey Text(const char* name, String TJEVSettings::*field, bool saved,
                         const char* def) {
  return {name, ConfigKeyKind::kText, field, nullptr, saved, def != nullptr, def, 0};
}
// A text that files written before it existed do not hold: empty by default and added to the
// file only once it has a value, so that saving leaves such files as they were.
constexpr ConfigKey OptionalText(const char* name, String TJEVSettings::*field) {
  return {name, ConfigKeyKind::kText, field, nullptr, true, true, "", 0, false};
}
constexpr ConfigKey Switch(const char* name, int32_t TJEVSettings::*field, int32_t def) {
  return {name, ConfigKeyKind::kSwitch, nullptr, field, true, true, nullptr, def};
}
constexpr ConfigKey Number(const char* name, int32_t TJEVSettings::*field) {
  return {name, ConfigKeyKind::kNumber, nullptr, field, true, false, nullptr, 0};
}

using S = TJEVSettings;
const std::array kKeys = {
    Text("host", &S::host, true, nullptr),
    Number("port", &S::port),
    Number("timeout", &S::timeout),
    Text("comment", &S::comment, true, ""),
    Text("password", &S::password, true, ""),
    Switch("filteractive", &S::filteractive, 0),
    Text("filtermarks", &S::filtermarks, true, "1"),
    ConfigKey{"filterlist", ConfigKeyKind::kList, &S::filterlist, nullptr, true, true, "127.0.0.1",
              0},
    Text("verboselogfile", &S::verboselogfile, true, nullptr),
    Switch("logsuccess", &S::logsuccess, 0),
    Switch("logfails", &S::logfails, 1),
    Text("oklogfile", &S::oklogfile, true, "log1.txt"),
    Text("badlogfile", &S::badlogfile, true, "log2.txt"),
    Switch("allowupdates", &S::allowupdates, 1),
    Switch("allowmanage", &S::allowmanage, 1),
    Text("updateaddr", &S::updateaddr, true, "127.0.0.1"),
    Text("manageaddr", &S::manageaddr, true, "127.0.0.1"),
    Switch("unc", &S::unc, 1),
    Switch("freespace", &S::freespace, 1),
    Switch("foldersize", &S::foldersize, 1),
    Switch("countfiles", &S::countfiles, 1),
    Switch("fileexists", &S::fileexists, 1),
    Switch("filecrc", &S::filecrc, 1),
    Switch("comparefiles", &S::comparefiles, 1),
    Switch("process", &S::process, 1),
    Switch("cpuusage", &S::cpuusage, 1),
    Switch("script", &S::script, 1),
    Switch("external", &S::external, 1),
    Switch("ping", &S::ping, 1),
    Switch("tcp", &S::tcp, 1),
    Switch("udp", &S::udp, 1),
    Switch("textlog", &S::textlog, 1),
    Switch("shellscript", &S::shellscript, 1),
    Switch("executeaction", &S::executeaction, 0),
    Switch("tcpudpaction", &S::tcpudpaction, 0),
    Switch("syslogaction", &S::syslogaction, 0),
    Text("jevpath", &S::jevpath, false, ""),
    Text("cpuusagescript", &S::cpuusagescript, false, nullptr),
    Text("proclistscript", &S::proclistscript, false, nullptr),
    Text("proccntscript", &S::proccntscript, false, nullptr),
    Text("tmpdir", &S::tmpdir, false, nullptr),
    Text("pidfile", &S::pidfile, false, ""),
    OptionalText("programsfile", &S::programsfile),
    OptionalText("scriptsfile", &S::scriptsfile),
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

std::string ConfigRelativePath(const std::string& name, const char* cfgPath) {
  const char* cfgSlash = std::strrchr(cfgPath, '/');
  if (name.empty() || name[0] == '/' || cfgSlash == nullptr) return name;
  return std::string(cfgPath, static_cast<size_t>(cfgSlash - cfgPath + 1)) + name;
}

const ConfigKey* FindConfigKey(const std::string& key) {
  for (const ConfigKey& k : kKeys) {
    if (key == k.name) return &k;
  }
  return nullptr;
}

int ReadConfigPiece(FILE* f, std::string& piece) {
  piece.clear();
  while (piece.size() < kConfigPieceSize) {
    int c = getc(f);
    if (c == EOF) break;
    piece.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return piece.empty() ? 0 : 1;
}

bool SplitKeyLine(const std::string& piece, std::string& key, size_t& valueStart) {
  if (piece.empty() || piece[0] == '#' || piece[0] == ';') return false;
  size_t eq = piece.find('=');
  if (eq == std::string::npos) return false;

  size_t begin = 0;
  size_t end = eq;
  while (begin < end && IsBlank(piece[begin])) ++begin;
  while (end > begin && IsBlank(piece[end - 1])) --end;
  key.assign(piece, begin, end - begin);
  for (char& c : key) c = LoCase(c);

  valueStart = eq + 1;
  while (valueStart < piece.size() && IsBlank(piece[valueStart])) ++valueStart;
  return true;
}

std::string ToStdString(const String& s) {
  if (s.Length() == 0 || s.Data() == nullptr) return std::string();
  return std::string(s.Data(), static_cast<size_t>(s.Length()));
}

String FromStdString(const std::string& s) {
  String out;
  if (!s.empty()) out.CopyData(s.data(), static_cast<int>(s.size()));
  return out;
}
