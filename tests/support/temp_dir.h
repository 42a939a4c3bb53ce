// Test helpers shared by every test folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/dzstring.h"

// A fresh directory under testing::TempDir() for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of name inside the test directory.
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  // Writes content to name (relative to the test directory) and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const;
  std::string ReadFile(const std::string& name) const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The bytes of a String as a std::string (an empty or bufferless String gives ""), and back
// (NUL bytes included).
std::string ToStd(const String& s);
String FromStd(const std::string& s);

// text with every from replaced by to, each once: a to that holds from is left as it is.
std::string ReplaceEvery(const std::string& text, const char* from, const std::string& to);

// A TCP port on 127.0.0.1 for a test agent, or one that must refuse connections; 0 when none
// could be had. The port stays bound, not listening, by this process until it ends, so neither
// another test nor an outgoing connection gets it meanwhile; an agent binds it all the same
// (both sockets allow address reuse and only the agent's listens), and while nothing listens on
// it connections are refused. A test that binds a port itself takes it from
// BoundLoopbackSocket (support/loopback.h) instead.
int FreeLoopbackPort();

// A password of its own for each test agent (letters and digits), so that a request that reaches
// another test's agent fails loudly instead of being answered.
std::string TestPassword();

// The built programs, found through JEV_BINARY_DIR (the build directory).
std::string AgentBinary();
// The built agent as an upgrade may carry it: AgentBinary() itself, or, when the build is too
// large for an upgrade (a sanitizer build with its debugging information), a copy without the
// debugging information, made once per test program.
std::string UploadableAgentBinary();
std::string JevqBinary();
