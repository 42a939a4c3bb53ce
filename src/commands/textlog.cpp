// TEST-TextLog and TEST-TextLog2 (the bookmark scan of a growing log) and FindStrInFile (the
// search of a whole file, used by the file comparison test).
#include "commands/textlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/handles.h"
#include "commands/text_search.h"

namespace {

constexpr size_t kFileBlock = 256 * 1024;

// Opens path for reading without blocking on a fifo and without a controlling terminal; the
// descriptor is kept only for a regular file.
UniqueFd OpenRegularFile(const char* path, struct stat& st) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) return fd;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.Reset();
  return fd;
}

// read() that resumes after a signal.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

long long FindStrInFile(const char* path, String& text, int caseSensitive, int wholeWord) {
  if (text.Length() == 0 || path == nullptr || path[0] == '\0') return -1;
  struct stat st;
  UniqueFd fd = OpenRegularFile(path, st);
  if (fd.Get() < 0) return -1;
  const size_t n = static_cast<size_t>(text.Length());
  if (static_cast<long long>(n) > static_cast<long long>(st.st_size)) return 0;
  if (!caseSensitive) text.LowerCase();

  TextFinder finder(text.Data(), n, caseSensitive != 0);
  // The last n + 1 bytes of each block stay in front of the next one: an occurrence that
  // straddles two reads is found whole, with the byte before it for the whole-word test.
  const size_t keep = n + 1;
  const size_t size = std::max(kFileBlock, 4 * keep);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return -1;
  char* buf = buffer.get();

  long long base = 0;  // file offset of buf[0]
  size_t filled = 0;
  bool sampled = false;
  for (;;) {
    ssize_t got = ReadSome(fd.Get(), buf + filled, size - filled);
    if (got < 0) return -1;
    const bool eof = got == 0;
    filled += static_cast<size_t>(got);
    if (!sampled && filled > 0) {
      finder.ChooseAnchor(buf, filled);
      sampled = true;
    }
    FindCursor cursor;
    // Occurrences starting in the kept bytes were judged with the block before, except one
    // that ended at that block's end, whose following byte was unknown then.
    size_t from = base > 0 ? 1 : 0;
    for (;;) {
      size_t hit = finder.Find(buf, filled, from, cursor);
      if (hit == kNoHit) break;
      if (!wholeWord) return base + static_cast<long long>(hit) + 1;
      bool before = hit > 0 && IsWordByte(buf[hit - 1]);
      if (hit + n == filled && !eof) break;  // judged again once the next byte is read
      bool after = hit + n < filled && IsWordByte(buf[hit + n]);
      if (!before && !after) return base + static_cast<long long>(hit) + 1;
      from = hit + 1;
    }
    if (eof) return 0;
    if (filled > keep) {
      std::memmove(buf, buf + filled - keep, keep);
      base += static_cast<long long>(filled - keep);
      filled = keep;
    }
  }
}
