// UpgradeCode's per-connection state and the one process-wide upgrade claim.
#pragma once

#include "base/dzstring.h"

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
  String tempFile;
  String sessionKey;
};

// One step of the transfer: called with no data (null, 0) to start it, then with every chunk
// received while upgrade.active is set. Returns 1 while all is well and 0 on failure, with the
// reason in err and the claim released. The transfer has ended when upgrade.active is 0.
// This build does not receive executables yet: the start call refuses with a reason.
int DoUpgrading(UpgradeRec& upgrade, const char* data, int len, String& err);
// For a connection that ends while upgrade.active is still set: releases the claim and deletes
// the partial file.
void AbandonUpgrade(UpgradeRec& upgrade);
