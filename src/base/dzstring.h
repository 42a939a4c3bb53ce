// String: the length-counted byte string used for every text and buffer; TStrList: a list of
// byte strings. Positions in a String are 1-based (0 means "not found"); TStrList indexes are
// 0-based. Case handling is ASCII only.
#pragma once

#include <cstddef>
#include <cstdint>

class String {
 public:
  // n = 0: empty, no buffer. n > 0: empty with a zeroed buffer of exactly n bytes that never
  // grows (writes that do not fit are cut short).
  explicit String(int n = 0);
  String(const char* s);  // NOLINT: implicit on purpose, texts convert freely
  String(const String& other);
  String(String&& other) noexcept;
  ~String();

  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(const char* s);

  // Replaces the content with n bytes of src (n = -1: up to the NUL). A null src or n = 0
  // releases the buffer. Returns the new length.
  int CopyData(const char* src, int n);
  // Sets the length to n and sizes the buffer by the capacity policy (n = 0 releases it).
  void SetLength(int n);

  int AddData(const char* src, int n);  // n = -1: up to the NUL; returns the new length
  int AddChar(char c);
  String& operator+=(char c);
  String& operator+=(const char* s);
  String& operator+=(const String& s);
  String operator+(char c) const;
  String operator+(const char* s) const;
  String operator+(const String& s) const;

  int Length() const { return length; }
  int Capacity() const { return capacity; }
  bool FixedCapacity() const { return fixedCapacity != 0; }
  // Null when there is no buffer; NUL-terminated only after SetZero.
  char* Data() const { return buffer; }
  // Zeroes the bytes after the content (growing a full buffer by one step) so that Data() is a
  // valid C string.
  void SetZero();
  char& operator[](int pos) const { return buffer[pos - 1]; }  // 1-based, unchecked

  bool operator==(const String& s) const;
  bool operator==(const char* s) const;
  bool operator!=(const String& s) const { return !(*this == s); }
  bool operator!=(const char* s) const { return !(*this == s); }

  // Copies at most n - 1 bytes and a NUL into dst (n = -1: everything). Leaves dst untouched
  // when dst is null, n = 0 or the string is empty. Returns dst.
  char* StrCpy(char* dst, int n) const;

  int Pos(char c) const;
  int Pos(const char* s, int n = -1) const;
  int Pos(const String& s) const;
  // Finds what, optionally ignoring ASCII case, optionally only as a whole word (not touching a
  // letter or digit on either side). Returns the position or 0.
  int Search(String what, int caseSensitive, int wholeWord) const;
  // The count bytes from start, cut at the end; empty when count <= 0 or start is past the end.
  // A start below 1 counts as 1.
  String Copy(int start, int count) const;
  // Removes count bytes from start, cut at the end; no change when count <= 0, start <= 0 or
  // start is past the end. The buffer keeps its size.
  void Delete(int start, int count);
  // Drops leading and trailing bytes whose signed value is at most 32 (controls, blanks and
  // every byte from 0x80 up).
  String& Trim();
  // Drops leading and trailing blanks and control bytes (0 to 32) only: bytes from 0x80 up are
  // parts of UTF-8 letters and stay.
  String& TrimBlanks();
  String& RemoveRepeats(char c);
  String& LowerCase();
  String ReplaceAll(const char* from, const char* to, int caseSensitive) const;
  // The n-th field (1-based) between sep bytes; empty when the text has fewer fields.
  String GetWord(int n, char sep) const;
  // The capacity policy: n = 0 releases the buffer; otherwise the next multiple of 128 above n
  // (exactly n when fixed). Returns the buffer.
  char* prAllocMem(int n);

 private:
  String& TrimIf(bool (*trimmed)(char));

  int32_t length = 0;
  int32_t capacity = 0;
  char* buffer = nullptr;
  int32_t fixedCapacity = 0;
};

class TStrList {
 public:
  TStrList() = default;
  TStrList(const TStrList&) = delete;
  TStrList& operator=(const TStrList&) = delete;
  ~TStrList();

  void Add(const String& s);
  // A copy of item i. An index outside 0..Count()-1 stops the process (in every build type).
  String operator[](int i) const;
  // Removes item i and moves the later ones down; the index is checked like operator[].
  void Delete(int i);
  void DeleteLast();
  int Count() const { return count; }
  void Clear();
  void prAllocMem(int n);

 private:
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t* lengths = nullptr;
  char** items = nullptr;
};

char UpCase(char c);
char LoCase(char c);
char* strupper(char* s);
char* strlower(char* s);
char* strupper(char* s, int n);
char* strlower(char* s, int n);
// Digits and '-' anywhere; the empty string passes.
bool isdecimalnum(const char* s);
// Exactly n decimal digits ('-' not accepted); n = 0 passes.
bool isdecimalnum(const char* p, int n);
// 1-based position of pat in data, or 0 (also for null or empty arguments).
int mempos(const char* data, int dataLen, const char* pat, int patLen);
int memposi(const char* data, int dataLen, const char* pat, int patLen);

// Line-break escapes: LF <-> "%0A", CR <-> "%0D" (upper-case only). n = 0: up to the NUL.
String jevDecodeStrings(const char* s, int n);
String jevDecodeStrings(const String& s);
String jevEncodeStrings(const char* s, int n);
String jevEncodeStrings(const String& s);

// The length of the UTF-8 character at text (at most left bytes); 0 when the bytes are not valid
// UTF-8 (overlong forms, surrogates and beyond U+10FFFF included) or encode a C1 control, which
// a caller that shows text to a person escapes byte by byte.
size_t Utf8CharLength(const unsigned char* text, size_t left);
