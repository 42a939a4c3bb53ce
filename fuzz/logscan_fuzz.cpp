// The log scanner on arbitrary file contents, bookmarks and filters: the reported result, line,
// match kind and new bookmark do not depend on how the reads are cut (the normal buffer against
// tiny reads into a tiny buffer), and agree with a byte-by-byte model of the scan. Input: a
// flag byte (bit 0 read-all, 1 second filter, 2-4 filter 1 expression / case / whole word, 5-7
// the same for filter 2), a bookmark byte, a read-size byte, a buffer-size byte, then filter 1's
// text, a NUL byte, filter 2's text, a NUL byte, and the file's contents.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "commands/textlog.h"
#include "support/log_reference.h"

namespace {

std::string logPath;

void RemoveDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(logPath).parent_path(), ec);
}

// Takes the bytes up to the next NUL (or the end) off the front of p.
std::string Field(const char*& p, const char* end) {
  const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
  const char* stop = nul ? static_cast<const char*>(nul) : end;
  std::string out(p, stop);
  p = stop < end ? stop + 1 : end;
  return out;
}

struct Outcome {
  long long result, position, lastSize, fileSize;
  int kind;
  std::string line, err;
};

Outcome Scan(long long position, const TTextLogFilter& f1, const TTextLogFilter& f2, int two,
             int readAll, const LogScanLimits& limits) {
  Outcome o{};
  o.position = position;
  o.lastSize = 1;  // a bookmark, and never the size of the file: the scan reads
  long long lastAge = 1;
  o.kind = -1;
  String line, err;
  o.result = CheckFileForExpression2(logPath.c_str(), o.position, o.lastSize, lastAge, f1, f2, two,
                                     readAll, o.kind, line, err, o.fileSize, limits);
  o.line = line.Length() > 0 ? std::string(line.Data(), static_cast<size_t>(line.Length())) : "";
  o.err = err.Length() > 0 ? std::string(err.Data(), static_cast<size_t>(err.Length())) : "";
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/jevfuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  logPath = pattern + "/app.log";
  std::atexit(RemoveDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 8192) return 0;
  const int flags = data[0];
  const char* p = reinterpret_cast<const char*>(data + 4);
  const char* end = reinterpret_cast<const char*>(data + size);
  TTextLogFilter f1, f2;
  std::string t1 = Field(p, end), t2 = Field(p, end);
  f1.text.CopyData(t1.data(), static_cast<int>(t1.size()));
  f2.text.CopyData(t2.data(), static_cast<int>(t2.size()));
  f1.isExpression = (flags >> 2) & 1;
  f1.caseSensitive = (flags >> 3) & 1;
  f1.wholeWord = (flags >> 4) & 1;
  f2.isExpression = (flags >> 5) & 1;
  f2.caseSensitive = (flags >> 6) & 1;
  f2.wholeWord = (flags >> 7) & 1;
  const int readAll = flags & 1;
  const int two = (flags >> 1) & 1;
  const std::string content(p, end);
  FILE* f = std::fopen(logPath.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
    std::abort();
  }
  std::fclose(f);
  const long long position = data[1] % (content.size() + 1);

  Outcome normal = Scan(position, f1, f2, two, readAll, LogScanLimits());
  LogScanLimits tiny;
  tiny.readSize = 1 + data[2] % 16;
  tiny.bufferSize = 1 + data[3] % 32;
  Outcome cut = Scan(position, f1, f2, two, readAll, tiny);
  if (normal.result != cut.result || normal.position != cut.position || normal.line != cut.line ||
      normal.kind != cut.kind || normal.lastSize != cut.lastSize ||
      normal.fileSize != cut.fileSize || normal.err != cut.err) {
    std::abort();
  }
  ReferenceScan model = ReferenceLogScan(content, position, f1, two ? &f2 : nullptr, readAll);
  if (normal.result != model.result || normal.position != model.position ||
      normal.line != model.line || normal.kind != model.kind) {
    std::abort();
  }
  return 0;
}
