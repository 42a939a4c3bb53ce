#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "base/handles.h"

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

String FromStd(const std::string& s) {
  String out;
  out.CopyData(s.data(), static_cast<int>(s.size()));
  return out;
}

std::string ReplaceEvery(const std::string& text, const char* from, const std::string& to) {
  return ToStd(FromStd(text).ReplaceAll(from, to.c_str(), 1));
}

int FreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Bound without address reuse, so a port that any socket holds is never handed out; reuse is
  // allowed afterwards, so the agent's own bind succeeds beside this socket.
  const int one = 1;
  if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return 0;
  }
  static std::mutex mutex;
  static std::vector<UniqueFd> held;  // guarded by mutex
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(std::move(fd));
  return ntohs(addr.sin_port);
}

std::string TestPassword() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string password = "test-";
  for (int i = 0; i < 20; ++i) password += kLetters[pick(source)];
  return password;
}

namespace {

std::string BinaryDir() {
  const char* dir = std::getenv("JEV_BINARY_DIR");
  return dir ? dir : ".";
}

}  // namespace

std::string AgentBinary() { return BinaryDir() + "/src/agent/jev"; }
std::string JevqBinary() { return BinaryDir() + "/tools/jevq/jevq"; }

namespace {

// A copy that the test program makes for itself and removes when it ends.
struct OwnCopy {
  std::string path;
  bool made = false;
  ~OwnCopy() {
    if (made) ::unlink(path.c_str());
  }
};

}  // namespace

std::string UploadableAgentBinary() {
  // The largest executable an upgrade announces, less room for the tests' own additions.
  constexpr uintmax_t kRoom = 0x9FFFFF - (64 << 10);
  static OwnCopy copy;
  static std::once_flag once;
  std::call_once(once, [] {
    copy.path = AgentBinary();
    std::error_code error;
    if (std::filesystem::file_size(copy.path, error) <= kRoom) return;
    const std::string stripped =
        testing::TempDir() + "/jev-uploadable-" + std::to_string(::getpid());
    const std::string command = "objcopy --strip-debug '" + copy.path + "' '" + stripped + "'";
    if (std::system(command.c_str()) != 0) return;
    copy.path = stripped;
    copy.made = true;
  });
  return copy.path;
}
