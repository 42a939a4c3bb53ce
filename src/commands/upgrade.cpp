// The upgrade claim of UpgradeCode. Receiving the new executable is not part of this build:
// the transfer refuses at its start, so no connection ever stays open for one.
#include "commands/upgrade.h"

#include <unistd.h>

#include "config/status.h"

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

int DoUpgrading(UpgradeRec& upgrade, const char* /*data*/, int /*len*/, String& err) {
  err = "Upgrade transfer is not supported by this agent";
  upgrade.ClearanceUpgrade();
  return 0;
}

void AbandonUpgrade(UpgradeRec& upgrade) {
  upgrade.ClearanceUpgrade();
  if (upgrade.tempFile.Length() == 0) return;
  upgrade.tempFile.SetZero();
  ::unlink(upgrade.tempFile.Data());
  upgrade.tempFile = "";
}
