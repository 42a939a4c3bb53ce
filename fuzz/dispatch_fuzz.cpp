// Decrypted request texts through ProcessCXRequest, with the handlers whose effects stay in a
// scratch folder switched on: the file and folder tests, the text-log tests and the listing. The
// handlers that run programs, send packets or manage the agent stay switched off (their refusal
// is fuzzed too). Paths are kept inside the scratch folder: a text with an absolute path or ".."
// is skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "commands/dispatch.h"
#include "commands/upgrade.h"
#include "config/settings.h"
#include "config/status.h"
#include "crypto/twofish.h"
#include "protocol/jev_const.h"

namespace {

void Write(const char* path, const std::string& text) {
  if (FILE* f = std::fopen(path, "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// True when a line of text, after its leading blanks, starts a path outside the folder.
bool LeavesScratch(const std::string& text) {
  if (text.find("..") != std::string::npos) return true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find_first_not_of(" \t", start);
    if (at != std::string::npos && (text[at] == '/' || text[at] == '~')) return true;
    size_t next = text.find_first_of("\n\r", start);
    if (next == std::string::npos) break;
    start = next + 1;
  }
  // "%0A" and "%0D" become line breaks in some parameters.
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    size_t after = at + 3;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < text.size() && (text[after] == '/' || text[after] == '~')) return true;
  }
  return false;
}

char scratch[] = "/tmp/jev-dispatch-fuzz-XXXXXX";
// The folder the fuzzer was started in: its corpus and artifact paths may be relative to it, so
// the scratch folder is the working folder only while an input runs.
int origin = -1;

// The scratch folder goes when the run ends.
void RemoveScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Twofish_initialise();
  origin = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (origin < 0 || mkdtemp(scratch) == nullptr || chdir(scratch) != 0) std::abort();
  std::atexit(RemoveScratch);
  const char* dir = scratch;
  mkdir("sub", 0755);
  Write("a.txt", "alpha\nbeta\ngamma ERROR 42\n");
  Write("b.txt", "alpha\nbeta\n");
  Write("log.txt", "line one\nERROR disk full\nWARNING low\nline four ERROR\n");
  Write("sub/c.txt", std::string(5000, 'x') + "\nend\n");

  TJEVSettings settings;
  settings.password = "fuzz";
  settings.timeout = 4000;
  settings.unc = settings.freespace = settings.foldersize = settings.countfiles = 1;
  settings.fileexists = settings.filecrc = settings.comparefiles = settings.textlog = 1;
  std::string cfg = std::string(dir) + "/jev.cfg";
  std::strncpy(settings.cfgPath, cfg.c_str(), sizeof(settings.cfgPath) - 1);
  PublishSettings(settings);
  if (fchdir(origin) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (LeavesScratch(input)) return 0;
  if (chdir(scratch) != 0) std::abort();
  String text;
  text.CopyData(input.data(), static_cast<int>(input.size()));
  CXRequest request(text);
  request.sessionKey = "0123456789abcdef0123456789abcdef";
  JEVReply reply;
  reply.InitPacket(nullptr, request.GetSessionKey());
  TJEVFlags flags;
  ThreadParams params;
  params.peer = IpAddress::V4(htonl(INADDR_LOOPBACK));
  UpgradeRec upgrade;
  ProcessCXRequest(request, reply, flags, params, upgrade);
  if (flags.terminate != 0 || flags.reload != 0 || upgrade.active) std::abort();
  reply.FinalizePacket();
  if (fchdir(origin) != 0) std::abort();
  return 0;
}
