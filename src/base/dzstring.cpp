#include "base/dzstring.h"

#include <errno.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kStep = 128;

// The next multiple of kStep strictly above n.
int32_t StepAbove(int32_t n) { return (n / kStep) * kStep + kStep; }

// Stops the process with the message of a failed assert(0) inside function: it names this unit
// and the function. Checked in every build type, so a bad index never becomes a wild access.
[[noreturn]] void IndexFault(const char* function, unsigned int line) {
  const char* program = "";
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  program = program_invocation_short_name;
#endif
  std::fprintf(stderr, "%s%s%s:%u: %s: Assertion `0' failed.\n", program, *program ? ": " : "",
               __FILE__, line, function);
  std::abort();
}

// Blocks up to this size come from the C library's per-thread cache when they are allocated
// and freed with malloc and free; realloc and calloc always take an arena's lock, which the
// connection threads then queue for.
constexpr size_t kThreadCachedBytes = 1024;

// The block p of oldBytes, resized to bytes with its first bytes kept.
void* Resize(void* p, size_t oldBytes, size_t bytes) {
  if (p != nullptr && (oldBytes > kThreadCachedBytes || bytes > kThreadCachedBytes)) {
    void* grown = std::realloc(p, bytes);
    if (grown == nullptr) std::abort();
    return grown;
  }
  void* fresh = std::malloc(bytes);
  if (fresh == nullptr) std::abort();
  // Hides where the block came from, so that the compiler does not fold this malloc and the
  // caller's zeroing into a calloc, which would take the arena's lock again.
  asm volatile("" : "+r"(fresh));
  if (p != nullptr) {
    std::memcpy(fresh, p, oldBytes < bytes ? oldBytes : bytes);
    std::free(p);
  }
  return fresh;
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Signed byte value at most 32: controls, the space and every byte from 0x80 up.
bool IsTrimmed(char c) { return static_cast<signed char>(c) <= 32; }

// Unsigned byte value at most 32: controls and the space.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

// ---- String: construction and assignment ----

String::String(int n) {
  if (n <= 0) return;
  fixedCapacity = 1;
  prAllocMem(n);
}

String::String(const char* s) {
  if (s != nullptr && *s != '\0') CopyData(s, -1);
}

String::String(const String& other) {
  if (other.length > 0) CopyData(other.buffer, other.length);
}

String::String(String&& other) noexcept
    : length(other.length),
      capacity(other.capacity),
      buffer(other.buffer),
      fixedCapacity(other.fixedCapacity) {
  other.length = 0;
  other.capacity = 0;
  other.buffer = nullptr;
  other.fixedCapacity = 0;
}

String::~String() { std::free(buffer); }

String& String::operator=(const String& other) {
  CopyData(other.buffer, other.length);
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this == &other) return *this;
  std::free(buffer);
  length = other.length;
  capacity = other.capacity;
  buffer = other.buffer;
  fixedCapacity = other.fixedCapacity;
  other.length = 0;
  other.capacity = 0;
  other.buffer = nullptr;
  other.fixedCapacity = 0;
  return *this;
}

String& String::operator=(const char* s) {
  CopyData(s, -1);
  return *this;
}

int String::CopyData(const char* src, int n) {
  if (src != nullptr && src == buffer) return length;
  if (src != nullptr && n < 0) n = static_cast<int>(std::strlen(src));
  if (src == nullptr || n <= 0) {
    prAllocMem(0);
    length = 0;
    return 0;
  }
  if (capacity < n) {
    if (fixedCapacity) {
      n = capacity;
    } else {
      // The source may lie inside our own buffer: keep its offset across the reallocation.
      const bool inside = buffer != nullptr && src > buffer && src < buffer + capacity;
      const ptrdiff_t offset = inside ? src - buffer : 0;
      prAllocMem(n);
      if (inside) src = buffer + offset;
    }
  }
  if (n > 0) std::memmove(buffer, src, static_cast<size_t>(n));
  length = n;
  return length;
}

void String::SetLength(int n) {
  if (n <= 0) {
    prAllocMem(0);
    length = 0;
    return;
  }
  prAllocMem(n);
  length = n;
}

char* String::prAllocMem(int n) {
  if (n <= 0) {
    std::free(buffer);
    buffer = nullptr;
    capacity = 0;
    fixedCapacity = 0;
    length = 0;
    return nullptr;
  }
  const int32_t newCapacity = fixedCapacity ? n : StepAbove(n);
  buffer = static_cast<char*>(
      Resize(buffer, static_cast<size_t>(capacity), static_cast<size_t>(newCapacity)));
  if (newCapacity > capacity) {
    std::memset(buffer + capacity, 0, static_cast<size_t>(newCapacity - capacity));
  }
  capacity = newCapacity;
  if (length > capacity) length = capacity;
  return buffer;
}

// ---- String: appending ----

int String::AddData(const char* src, int n) {
  if (src == nullptr) return length;
  if (n < 0) n = static_cast<int>(std::strlen(src));
  if (n == 0) return length;
  if (capacity - length < n) {
    if (fixedCapacity) {
      n = capacity - length;
      if (n <= 0) return length;
    } else {
      // Appending a string to itself: the source moves with the buffer.
      const bool inside = buffer != nullptr && src >= buffer && src < buffer + capacity;
      const ptrdiff_t offset = inside ? src - buffer : 0;
      prAllocMem(length + n);
      if (inside) src = buffer + offset;
    }
  }
  std::memmove(buffer + length, src, static_cast<size_t>(n));
  length += n;
  return length;
}

int String::AddChar(char c) {
  if (length >= capacity) {
    if (fixedCapacity) return length;
    prAllocMem(length + 1);
  }
  buffer[length++] = c;
  return length;
}

String& String::operator+=(char c) {
  AddChar(c);
  return *this;
}

String& String::operator+=(const char* s) {
  AddData(s, -1);
  return *this;
}

String& String::operator+=(const String& s) {
  AddData(s.buffer, s.length);
  return *this;
}

String String::operator+(char c) const {
  String result(length + 1);
  result.AddData(buffer, length);
  result.AddChar(c);
  result.fixedCapacity = 0;
  return result;
}

String String::operator+(const char* s) const {
  if (s == nullptr) return *this;
  const int n = static_cast<int>(std::strlen(s));
  String result(length + n);
  result.AddData(buffer, length);
  result.AddData(s, n);
  result.fixedCapacity = 0;
  return result;
}

String String::operator+(const String& s) const {
  String result(length + s.length);
  result.AddData(buffer, length);
  result.AddData(s.buffer, s.length);
  result.fixedCapacity = 0;
  return result;
}

// ---- String: access and comparison ----

void String::SetZero() {
  if (length == capacity) prAllocMem(capacity + kStep);
  std::memset(buffer + length, 0, static_cast<size_t>(capacity - length));
}

bool String::operator==(const String& s) const {
  if (length != s.length) return false;
  return length == 0 || std::memcmp(buffer, s.buffer, static_cast<size_t>(length)) == 0;
}

bool String::operator==(const char* s) const {
  if (s == nullptr) return length == 0;
  const size_t n = std::strlen(s);
  if (n != static_cast<size_t>(length)) return false;
  return n == 0 || std::memcmp(buffer, s, n) == 0;
}

char* String::StrCpy(char* dst, int n) const {
  if (dst == nullptr || n == 0 || length == 0) return dst;
  const int count = (n < 0 || n - 1 > length) ? length : n - 1;
  std::memcpy(dst, buffer, static_cast<size_t>(count));
  dst[count] = '\0';
  return dst;
}

// ---- String: searching and editing ----

int String::Pos(char c) const {
  if (length == 0) return 0;
  const void* hit = std::memchr(buffer, static_cast<unsigned char>(c), static_cast<size_t>(length));
  return hit == nullptr ? 0 : static_cast<int>(static_cast<const char*>(hit) - buffer) + 1;
}

int String::Pos(const char* s, int n) const {
  if (s == nullptr) return 0;
  if (n < 0) n = static_cast<int>(std::strlen(s));
  return mempos(buffer, length, s, n);
}

int String::Pos(const String& s) const { return Pos(s.buffer, s.length); }

int String::Search(String what, int caseSensitive, int wholeWord) const {
  const int n = what.length;
  if (n == 0 || length == 0) return 0;
  int start = 1;
  while (start <= length) {
    const char* tail = buffer + start - 1;
    const int tailLength = length - start + 1;
    const int hit = caseSensitive ? mempos(tail, tailLength, what.buffer, n)
                                  : memposi(tail, tailLength, what.buffer, n);
    if (hit == 0) return 0;
    const int p = start + hit - 1;
    if (!wholeWord) return p;
    const bool clearBefore = p == 1 || !IsAsciiAlnum(buffer[p - 2]);
    const bool clearAfter = p + n > length || !IsAsciiAlnum(buffer[p + n - 1]);
    if (clearBefore && clearAfter) return p;
    start = p + 1;
  }
  return 0;
}

String String::Copy(int start, int count) const {
  if (start < 1) start = 1;
  if (count <= 0 || start > length) return String();
  if (count > length - start + 1) count = length - start + 1;
  String result;
  result.CopyData(buffer + start - 1, count);
  return result;
}

void String::Delete(int start, int count) {
  if (count <= 0 || start <= 0 || start > length) return;
  if (count > length - start + 1) count = length - start + 1;
  const int rest = length - (start - 1 + count);
  std::memmove(buffer + start - 1, buffer + start - 1 + count, static_cast<size_t>(rest));
  length -= count;
}

String& String::TrimIf(bool (*trimmed)(char)) {
  int first = 0;
  while (first < length && trimmed(buffer[first])) ++first;
  if (first == length) {
    length = 0;
    return *this;
  }
  int last = length - 1;
  while (last > first && trimmed(buffer[last])) --last;
  length = last - first + 1;
  if (first > 0) std::memmove(buffer, buffer + first, static_cast<size_t>(length));
  return *this;
}

String& String::Trim() { return TrimIf(IsTrimmed); }

String& String::TrimBlanks() { return TrimIf(IsBlankOrControl); }

String& String::RemoveRepeats(char c) {
  int out = 0;
  for (int in = 0; in < length; ++in) {
    if (buffer[in] == c && out > 0 && buffer[out - 1] == c) continue;
    buffer[out++] = buffer[in];
  }
  length = out;
  return *this;
}

String& String::LowerCase() {
  strlower(buffer, length);
  return *this;
}

String String::ReplaceAll(const char* from, const char* to, int caseSensitive) const {
  const int n = from == nullptr ? 0 : static_cast<int>(std::strlen(from));
  if (n == 0 || length == 0) return *this;
  const int toLength = to == nullptr ? 0 : static_cast<int>(std::strlen(to));
  String result;
  int done = 0;
  while (done < length) {
    const char* rest = buffer + done;
    const int restLength = length - done;
    const int hit =
        caseSensitive ? mempos(rest, restLength, from, n) : memposi(rest, restLength, from, n);
    if (hit == 0) break;
    result.AddData(rest, hit - 1);
    result.AddData(to, toLength);
    done += hit - 1 + n;
  }
  result.AddData(buffer + done, length - done);
  return result;
}

String String::GetWord(int n, char sep) const {
  int i = 0;
  for (int passed = 0; passed < n - 1; ++passed) {
    while (i < length && buffer[i] != sep) ++i;
    if (i >= length) return String();
    ++i;
  }
  int end = i;
  while (end < length && buffer[end] != sep) ++end;
  String result;
  if (end > i) result.CopyData(buffer + i, end - i);
  return result;
}

// ---- TStrList ----

TStrList::~TStrList() { Clear(); }

void TStrList::Add(const String& s) {
  if (count >= capacity) prAllocMem(count + 1);
  char* copy = nullptr;
  if (s.Length() > 0) {
    copy = static_cast<char*>(Resize(nullptr, 0, static_cast<size_t>(s.Length())));
    std::memcpy(copy, s.Data(), static_cast<size_t>(s.Length()));
  }
  items[count] = copy;
  lengths[count] = s.Length();
  ++count;
}

String TStrList::operator[](int i) const {
  if (i < 0 || i >= count) IndexFault("String TStrList::operator[](int)", __LINE__);
  String result;
  if (items[i] != nullptr) result.CopyData(items[i], lengths[i]);
  return result;
}

void TStrList::Delete(int i) {
  if (i < 0 || i >= count) IndexFault("void TStrList::Delete(int)", __LINE__);
  std::free(items[i]);
  const size_t later = static_cast<size_t>(count - i - 1);
  std::memmove(items + i, items + i + 1, later * sizeof(*items));
  std::memmove(lengths + i, lengths + i + 1, later * sizeof(*lengths));
  --count;
  items[count] = nullptr;
  lengths[count] = 0;
}

void TStrList::DeleteLast() { Delete(count - 1); }

void TStrList::Clear() {
  for (int i = 0; i < count; ++i) std::free(items[i]);
  std::free(items);
  std::free(lengths);
  items = nullptr;
  lengths = nullptr;
  count = 0;
  capacity = 0;
}

void TStrList::prAllocMem(int n) {
  if (n <= 0) {
    Clear();
    return;
  }
  if (n <= capacity) return;
  const int32_t newCapacity = StepAbove(n);
  const size_t had = static_cast<size_t>(capacity);
  const size_t wants = static_cast<size_t>(newCapacity);
  items = static_cast<char**>(Resize(items, had * sizeof(*items), wants * sizeof(*items)));
  lengths =
      static_cast<int32_t*>(Resize(lengths, had * sizeof(*lengths), wants * sizeof(*lengths)));
  for (int32_t k = capacity; k < newCapacity; ++k) {
    items[k] = nullptr;
    lengths[k] = 0;
  }
  capacity = newCapacity;
}

// ---- Free functions on plain bytes ----

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

char LoCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char* strupper(char* s) {
  if (s == nullptr) return s;
  for (char* p = s; *p != '\0'; ++p) *p = UpCase(*p);
  return s;
}

char* strlower(char* s) {
  if (s == nullptr) return s;
  for (char* p = s; *p != '\0'; ++p) *p = LoCase(*p);
  return s;
}

char* strupper(char* s, int n) {
  for (int i = 0; s != nullptr && i < n; ++i) s[i] = UpCase(s[i]);
  return s;
}

char* strlower(char* s, int n) {
  for (int i = 0; s != nullptr && i < n; ++i) s[i] = LoCase(s[i]);
  return s;
}

bool isdecimalnum(const char* s) {
  if (s == nullptr) return true;
  for (; *s != '\0'; ++s) {
    if (!IsDigit(*s) && *s != '-') return false;
  }
  return true;
}

bool isdecimalnum(const char* p, int n) {
  if (p == nullptr) return n <= 0;
  for (int i = 0; i < n; ++i) {
    if (!IsDigit(p[i])) return false;
  }
  return true;
}

int mempos(const char* data, int dataLen, const char* pat, int patLen) {
  if (data == nullptr || pat == nullptr || dataLen <= 0 || patLen <= 0 || patLen > dataLen) {
    return 0;
  }
  const char* const last = data + (dataLen - patLen);
  const char* p = data;
  while (p <= last) {
    const void* hit =
        std::memchr(p, static_cast<unsigned char>(pat[0]), static_cast<size_t>(last - p + 1));
    if (hit == nullptr) return 0;
    p = static_cast<const char*>(hit);
    if (std::memcmp(p + 1, pat + 1, static_cast<size_t>(patLen - 1)) == 0) {
      return static_cast<int>(p - data) + 1;
    }
    ++p;
  }
  return 0;
}

int memposi(const char* data, int dataLen, const char* pat, int patLen) {
  if (data == nullptr || pat == nullptr || dataLen <= 0 || patLen <= 0 || patLen > dataLen) {
    return 0;
  }
  const char first = LoCase(pat[0]);
  for (int i = 0; i <= dataLen - patLen; ++i) {
    if (LoCase(data[i]) != first) continue;
    int k = 1;
    while (k < patLen && LoCase(data[i + k]) == LoCase(pat[k])) ++k;
    if (k == patLen) return i + 1;
  }
  return 0;
}

// ---- Line-break escapes ----

String jevDecodeStrings(const char* s, int n) {
  String result;
  if (s == nullptr) return result;
  if (n <= 0) n = static_cast<int>(std::strlen(s));
  int done = 0;
  int i = 0;
  while (i + 2 < n) {
    if (s[i] == '%' && s[i + 1] == '0' && (s[i + 2] == 'A' || s[i + 2] == 'D')) {
      result.AddData(s + done, i - done);
      result.AddChar(s[i + 2] == 'A' ? '\n' : '\r');
      i += 3;
      done = i;
    } else {
      ++i;
    }
  }
  result.AddData(s + done, n - done);
  return result;
}

String jevDecodeStrings(const String& s) {
  if (s.Length() == 0) return String();
  return jevDecodeStrings(s.Data(), s.Length());
}

String jevEncodeStrings(const char* s, int n) {
  String result;
  if (s == nullptr) return result;
  if (n <= 0) n = static_cast<int>(std::strlen(s));
  int done = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    result.AddData(s + done, i - done);
    result.AddData(s[i] == '\n' ? "%0A" : "%0D", 3);
    done = i + 1;
  }
  result.AddData(s + done, n - done);
  return result;
}

String jevEncodeStrings(const String& s) {
  if (s.Length() == 0) return String();
  return jevEncodeStrings(s.Data(), s.Length());
}

size_t Utf8CharLength(const unsigned char* text, size_t left) {
  if (left == 0) return 0;
  unsigned char lead = text[0];
  size_t n = 0;
  unsigned int code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((text[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3fu);
  }
  static constexpr unsigned int kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[n] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  if (code <= 0x9f) return 0;
  return n;
}
