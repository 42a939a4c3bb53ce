// UpgradeCode's transfer of a new executable, the process-wide upgrade claim and the script
// that swaps the executables and starts the new agent.
#pragma once

#include "base/dzstring.h"
#include "base/handles.h"
#include "crypto/md5.h"

// The fixed names of the two upgrade files in the temporary directory.
extern const char kUpgradeFileName[];    // the new executable while it is received
extern const char kUpgradeScriptName[];  // the script that swaps and restarts

// The upgrade state of one connection. Only the connection's own thread touches it, except
// the claim, which RequestUpgrade and ClearanceUpgrade take and release under upgrade_mutex.
class UpgradeRec {
 public:
  // Takes the process-wide claim for this connection and keeps sessionKey for the transfer.
  // 1 when granted (active becomes 1), 0 when another connection holds it.
  int RequestUpgrade(const String& key);
  // Releases the claim held by this connection; active becomes 0.
  void ClearanceUpgrade();

  int active = 0;          // this connection holds the claim
  long long size = 0;      // announced size of the new executable
  long long received = 0;  // bytes of it received so far
  UniqueFd file;           // the temporary file while the executable is received
  String tempFile;         // its path; empty until the transfer starts
  MD5 digest{};            // running digest of the executable bytes
  String sessionKey;       // key of the upgrade request; deciphers the digest trailer
  String trailer;          // the digest trailer bytes received so far
};

// One step of the transfer: called with no data (null, 0) to start it, then with every chunk
// received while upgrade.active is set. Returns 1 while all is well and 0 on failure, with the
// reason in err, the claim released and no upgrade file left. The transfer has ended when
// upgrade.active is 0; after a success JEVFlags.upgradeScript names the script to run.
int DoUpgrading(UpgradeRec& upgrade, const char* data, int len, String& err);
// For a connection that ends while upgrade.active is still set: releases the claim, closes the
// partial file and deletes it.
void AbandonUpgrade(UpgradeRec& upgrade);

// The text of the upgrade script: it copies newJEV beside agentPath and renames the copy over
// it (so agentPath always names a whole executable), deletes newJEV and itself (scriptPath),
// and replaces itself with the agent at agentPath, handing on all its own arguments. Every
// path is quoted for the shell. Empty when a path holds a NUL byte, which no shell word can.
String UpgradeScriptText(const String& agentPath, const String& newJEV, const String& scriptPath);

// Deletes the script at scriptPath and the new executable beside it: after the script could
// not be started, neither may stay behind.
void DiscardUpgradeFiles(const String& scriptPath);
