#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

void TempDirTest::SetUp() {
  std::string pattern = ::testing::TempDir() + "jevtest-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void TempDirTest::TearDown() {
  std::error_code ec;
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDirTest::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = PathOf(name);
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

std::string TempDirTest::ReadFile(const std::string& name) const {
  std::ifstream in(name.starts_with("/") ? name : PathOf(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string ToStd(const String& s) {
  if (s.Length() == 0 || s.Data() == nullptr) return {};
  return std::string(s.Data(), static_cast<size_t>(s.Length()));
}
