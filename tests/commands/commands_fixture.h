// A temporary configuration loaded as the process-wide settings, and helpers to run a request
// through the dispatcher and read the reply's lines.
#pragma once

#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "support/temp_dir.h"

class CommandsTest : public TempDirTest {
 protected:
  void SetUp() override;
  // Loading settings points TMPDIR at the test directory; the next test needs the original.
  void TearDown() override;

  // Writes jev.cfg with the base keys plus extra lines and loads it; fails the test when the
  // load fails.
  void LoadConfig(const std::string& extra);
  std::string ConfigPath() const { return PathOf("jev.cfg"); }

  // Runs text (a decrypted request) from peer; returns the dispatcher's result.
  int Dispatch(const std::string& text, const char* peer = "127.0.0.1");
  // The reply text split at LF (the last empty piece dropped).
  std::vector<std::string> ReplyLines() const;

  TJEVFlags flags;
  UpgradeRec upgrade;
  JEVReply reply;
};

// The value of the first "name=" line of lines, or "<missing>".
std::string ValueOf(const std::vector<std::string>& lines, const std::string& name);
