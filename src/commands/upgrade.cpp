// UpgradeCode's transfer: the new executable is written to a fixed name in the temporary
// directory, checked against the enciphered digest that follows it, and a script is written
// that the main loop runs in place of the agent to swap the executables and start the new one.
#include "commands/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/fileutils.h"
#include "base/process.h"
#include "config/settings.h"
#include "config/status.h"
#include "protocol/jev_const.h"

const char kUpgradeFileName[] = "jev__.upd";
const char kUpgradeScriptName[] = "jevupd__.sh";

namespace {

constexpr int kDigestSize = 16;

// The directory the loader chose for temporary files (it exports the same value as TMPDIR).
// Read from the settings rather than the environment, which a reload may rewrite meanwhile.
String UpgradePath(const char* name) {
  return IncludeTrailingPathDelimiter(CurrentSettings()->tmpdir) + name;
}

// Creates path afresh for this user only. The temporary directory may be writable by others,
// who could plant a symbolic link, a FIFO or a hard link at the fixed name: a name that is
// there already is removed only when it is a regular file of ours, and the new file is created
// exclusively, so nothing someone else placed is ever opened or followed. -1 on failure.
int CreatePrivateFile(const String& path) {
  String name = path;
  name.SetZero();
  if (name.Pos('\0') != 0) return -1;
  struct stat st {};
  if (lstat(name.Data(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return -1;
    if (unlink(name.Data()) != 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  return open(name.Data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void DeletePath(const String& path) {
  if (path.Length() == 0) return;
  String name = path;
  name.SetZero();
  unlink(name.Data());
}

bool WriteAll(int fd, const char* data, int len) {
  while (len > 0) {
    ssize_t n = write(fd, data, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<int>(n);
  }
  return true;
}

// Ends a failed transfer: the claim is released and no upgrade file stays behind.
int FailTransfer(UpgradeRec& upgrade, String& err, const String& reason) {
  err = reason;
  AbandonUpgrade(upgrade);
  return 0;
}

// Writes the script and makes it executable: 1, or 0 with err set to the reason (empty when
// the script could not be created or written) and no script left. A name at scriptPath that
// is not ours stays as it is.
int WriteUpgradeScript(const String& scriptPath, const String& newJEV, String& err) {
  String text = UpgradeScriptText(CurrentSettings()->jevpath, newJEV, scriptPath);
  if (text.Length() == 0) return 0;
  UniqueFd script(CreatePrivateFile(scriptPath));
  if (script.Get() < 0) return 0;
  if (WriteAll(script.Get(), text.Data(), text.Length())) {
    if (fchmod(script.Get(), 0775) == 0) {
      if (close(script.Release()) == 0) return 1;
    } else {
      err = "Cannot set exec flag for script";
    }
  }
  script.Reset();
  DeletePath(scriptPath);
  return 0;
}

// The whole digest trailer has arrived: checks it and writes the script.
int FinishTransfer(UpgradeRec& upgrade, String& err) {
  unsigned char digest[kDigestSize];
  MD5Close(&upgrade.digest, digest);
  String expected;
  expected.CopyData(reinterpret_cast<const char*>(digest), kDigestSize);
  if (upgrade.trailer.Length() != kDigestSize ||
      DecodeData(upgrade.trailer, upgrade.sessionKey) != expected) {
    return FailTransfer(upgrade, err, "Wrong CRC");
  }
  if (fchmod(upgrade.file.Get(), 0775) != 0) {
    return FailTransfer(upgrade, err, "Cannot set exec flag new module");
  }
  // Some file systems report a failed write only when the file is closed.
  if (close(upgrade.file.Release()) != 0) return FailTransfer(upgrade, err, "Write error");

  String scriptPath = UpgradePath(kUpgradeScriptName);
  if (!WriteUpgradeScript(scriptPath, upgrade.tempFile, err)) {
    String reason =
        err.Length() > 0 ? err : String("Binary code transferred. Cannot create script file");
    return FailTransfer(upgrade, err, reason);
  }
  upgrade.tempFile = "";
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    JEVFlags.upgradeScript = scriptPath;
  }
  // The transfer has ended, but the claim stays held until the script replaces the process
  // (the main loop releases it when it cannot): a transfer started meanwhile would overwrite
  // the executable that the script is about to install.
  upgrade.active = 0;
  return 1;
}

}  // namespace

int UpgradeRec::RequestUpgrade(const String& key) {
  if (!JEVFlags.ClaimUpgrade()) return 0;
  active = 1;
  sessionKey = key;
  return 1;
}

void UpgradeRec::ClearanceUpgrade() {
  if (!active) return;
  JEVFlags.ReleaseUpgrade();
  active = 0;
}

int DoUpgrading(UpgradeRec& upgrade, const char* data, int len, String& err) {
  err = "";
  if (upgrade.tempFile.Length() == 0) {
    upgrade.tempFile = UpgradePath(kUpgradeFileName);
    upgrade.file.Reset(CreatePrivateFile(upgrade.tempFile));
    if (upgrade.file.Get() < 0) {
      // The name belongs to someone else or cannot be created: it is not ours to delete.
      upgrade.tempFile = "";
      err = "Cannot create temp file";
      upgrade.ClearanceUpgrade();
      return 0;
    }
    MD5Open(&upgrade.digest);
    upgrade.received = 0;
    upgrade.trailer = "";
  }
  if (data == nullptr || len <= 0) return 1;

  if (upgrade.received < upgrade.size) {
    long long missing = upgrade.size - upgrade.received;
    int n = missing < len ? static_cast<int>(missing) : len;
    if (!WriteAll(upgrade.file.Get(), data, n)) return FailTransfer(upgrade, err, "Write error");
    MD5Digest(&upgrade.digest, data, static_cast<unsigned>(n));
    upgrade.received += n;
    data += n;
    len -= n;
  }
  if (len == 0) return 1;

  // The trailer may reach us in pieces: it is checked once its 16 bytes are there, and more
  // bytes than that in the receive that completes it make it wrong.
  upgrade.trailer.AddData(data, len);
  if (upgrade.trailer.Length() < kDigestSize) return 1;
  return FinishTransfer(upgrade, err);
}

void AbandonUpgrade(UpgradeRec& upgrade) {
  upgrade.ClearanceUpgrade();
  upgrade.file.Reset();
  DeletePath(upgrade.tempFile);
  upgrade.tempFile = "";
}

String UpgradeScriptText(const String& agentPath, const String& newJEV, const String& scriptPath) {
  for (const String* path : {&agentPath, &newJEV, &scriptPath}) {
    for (int i = 1; i <= path->Length(); ++i) {
      if ((*path)[i] == '\0') return String();
    }
  }
  String text = "#! /bin/sh\n";
  text += String("oldJEV=") + QuoteShellWord(agentPath) + "\n";
  text += String("newJEV=") + QuoteShellWord(newJEV) + "\n";
  text += "retries=10\n";
  // The copy goes beside the old executable and is renamed over it, so the agent's path names
  // the old or the new executable at every moment; a failed copy leaves the old one in place.
  text += "cp -f \"$newJEV\" \"$oldJEV.upd\" || rm -f \"$oldJEV.upd\"\n";
  text +=
      "while [ -f \"$oldJEV.upd\" ] && ! mv -f \"$oldJEV.upd\" \"$oldJEV\" &&  [ $retries -gt 0 "
      "]\n";
  text += "do\n";
  text += "  retries=`expr $retries - 1`\n";
  text += "  echo $retries\n";
  text += "  sleep 1\n";
  text += "done\n";
  text += "rm -f \"$oldJEV.upd\"\n";
  text += "rm -f \"$newJEV\"\n";
  // The script deletes itself before the agent replaces it: an interactive agent keeps running
  // in the script's process, which would otherwise keep the script until the agent ends.
  text += String("rm -f ") + QuoteShellWord(scriptPath) + "\n";
  text += "exec \"$oldJEV\" \"$@\"\n";
  return text;
}

void DiscardUpgradeFiles(const String& scriptPath) {
  DeletePath(scriptPath);
  DeletePath(ExtractFilePath(scriptPath) + kUpgradeFileName);
}
