// Feeds arbitrary bytes to the configuration file reader and writer: any content loads or fails
// with a message, and saving over it never crashes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.h"

namespace {

const std::string& ConfigPath() {
  static const std::string path = [] {
    const char* base = ::getenv("TMPDIR");
    std::string dir =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/jev-config-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    static std::string removeAtExit = dir;
    std::atexit([] {
      for (const char* suffix : {"/jev.cfg", "/jev.cfg.Old", "/jev.cfg.New"}) {
        ::unlink((removeAtExit + suffix).c_str());
      }
      ::rmdir(removeAtExit.c_str());
    });
    return dir + "/jev.cfg";
  }();
  return path;
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ConfigPath();
  WriteAll(path, data, size);

  TJEVSettings settings;
  std::strncpy(settings.cfgPath, path.c_str(), sizeof(settings.cfgPath) - 1);
  String err;
  settings.LoadOptions_(err);
  // Whatever was read, a save copies the same bytes back with the values replaced.
  settings.password = "fuzz";
  settings.SaveOptions_(err);
  return 0;
}
