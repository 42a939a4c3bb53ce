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

// The bytes of a String as a std::string (an empty or bufferless String gives "").
std::string ToStd(const String& s);
