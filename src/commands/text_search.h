// Fast search for one text in a block of bytes, as String::Search matches it (ASCII case folding,
// whole words bounded by anything but an ASCII letter or digit), for scanners that read files
// block by block and must not look at every byte themselves.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kNoHit = static_cast<size_t>(-1);

// Where a search of one block stands: the next offsets of the anchor byte(s) already found, the
// work spent so far, and once the search has turned to its linear method, where that stands.
// Valid for one block only; a new block needs a fresh cursor.
struct FindCursor {
  size_t next[2] = {kNoHit, kNoHit};  // the next anchor offset at or after from[i], or kNoHit
  size_t from[2] = {kNoHit, kNoHit};  // kNoHit: not searched yet
  size_t compared = 0;                // bytes compared at anchor candidates
  bool linear = false;                // the search has turned to the linear method
  size_t linearFrom = kNoHit;         // the from of the last linear search (kNoHit: none yet)
  size_t linearHit = kNoHit;          // what it found (kNoHit: nothing up to the block's end)
  size_t resumeAt = 0;                // where it goes on after linearHit: no start lies between
  size_t resumeMemory = 0;            // the bytes known to match at resumeAt
};

class TextFinder {
 public:
  TextFinder() = default;
  // The text to find; with caseSensitive false both sides are compared in ASCII lower case.
  TextFinder(const char* text, size_t length, bool caseSensitive);

  // Picks the byte of the text that is rarest in sample (typical data of the scanned file) as
  // the one the search looks for first.
  void ChooseAnchor(const char* sample, size_t length);

  // Offset of the first occurrence of the text that starts at or after from and ends within
  // the length bytes of data; kNoHit when there is none. Whole-word rules are the caller's.
  // The work is linear in the bytes searched whatever the text and the data: once comparisons at
  // anchor candidates cost more than a few times the bytes passed, the search goes on with a
  // two-way string matcher, which also carries its state from one call to the next, so that a
  // caller stepping from each hit to the byte after it stays linear too.
  size_t Find(const char* data, size_t length, size_t from, FindCursor& cursor) const;

  size_t Length() const { return text_.size(); }
  bool Empty() const { return text_.empty(); }

 private:
  // Whether the text starts at p; compared gets the bytes looked at.
  bool MatchesAt(const char* p, size_t& compared) const;
  size_t NextAnchor(const char* data, size_t from, size_t end, int which, FindCursor& cursor) const;
  size_t FindLinear(const char* data, size_t length, size_t from, FindCursor& cursor) const;
  unsigned char At(const char* data, size_t i) const;

  std::string text_;  // lower case when the search ignores case
  bool caseSensitive_ = true;
  size_t anchor_ = 0;              // index in text_ of the byte looked for first
  unsigned char anchorByte_ = 0;   // that byte
  unsigned char anchorOther_ = 0;  // its other letter case, or the same byte
  // The critical factorisation of the text for the two-way matcher: the text splits before
  // split_; period_ is the text's period when periodic_, else the shift after a full match.
  size_t split_ = 0;
  size_t period_ = 1;
  bool periodic_ = false;
};

// True for the ASCII letters and digits, which a whole word may not touch.
bool IsWordByte(char c);
// ASCII lower case of c.
char FoldCase(char c);
