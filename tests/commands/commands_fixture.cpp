#include "commands_fixture.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "support/request.h"

namespace {

struct SavedVariable {
  bool set = false;
  std::string value;
};

const SavedVariable& OriginalTmpdir() {
  static const SavedVariable saved = [] {
    const char* v = std::getenv("TMPDIR");
    return v ? SavedVariable{true, v} : SavedVariable{};
  }();
  return saved;
}

}  // namespace

void CommandsTest::SetUp() {
  OriginalTmpdir();
  TempDirTest::SetUp();
  LoadConfig("");
}

void CommandsTest::TearDown() {
  TempDirTest::TearDown();
  const SavedVariable& saved = OriginalTmpdir();
  if (saved.set) {
    ::setenv("TMPDIR", saved.value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

void CommandsTest::LoadConfig(const std::string& extra) {
  std::string agent = WriteFile("jev", "#!/bin/sh\n");
  WriteFile("jev.cfg",
            "password=secret\nport=1055\njevpath=" + agent + "\ntmpdir=" + Dir() + "\n" + extra);
  TJEVSettings fresh;
  std::strncpy(fresh.cfgPath, ConfigPath().c_str(), sizeof(fresh.cfgPath) - 1);
  String err;
  ASSERT_EQ(fresh.LoadOptions(err), 1) << ToStd(err);
  PublishSettings(fresh);
}

int CommandsTest::Dispatch(const std::string& text, const char* peer) {
  String bytes;
  bytes.CopyData(text.data(), static_cast<int>(text.size()));
  CXRequest request = MakeRequest(bytes);
  ThreadParams params;
  IpAddress::ParseLiteral(peer, params.peer);
  reply.InitPacket(nullptr, "key");
  return ProcessCXRequest(request, reply, flags, params, upgrade);
}

std::vector<std::string> CommandsTest::ReplyLines() const {
  std::vector<std::string> lines;
  std::string text = ToStd(reply);
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ValueOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<missing>";
}
