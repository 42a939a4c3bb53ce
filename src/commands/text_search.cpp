// Block search for one text: memchr for the text's rarest byte, then a comparison of the whole
// text around each candidate; when the candidates cost too much (data made to match the text's
// rare byte everywhere and to differ late), a two-way string matcher, linear in the worst case.
#include "commands/text_search.h"

#include <algorithm>
#include <cstring>

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

namespace {

char OtherCase(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

// The bytes first compared at a candidate; the rest only when they all match.
constexpr size_t kFirstCompare = 16;

// The start of the lexicographically greatest suffix of x (order reversed when reversed), with
// the period of that suffix: one half of the critical factorisation.
size_t MaximalSuffix(const std::string& x, bool reversed, size_t& period) {
  const size_t n = x.size();
  size_t ms = kNoHit;  // one before the suffix's start; wraps to 0 when added to
  size_t j = 0, k = 1, p = 1;
  while (j + k < n) {
    const unsigned char a = static_cast<unsigned char>(x[j + k]);
    const unsigned char b = static_cast<unsigned char>(x[ms + k]);
    if (reversed ? b < a : a < b) {
      j += k;
      k = 1;
      p = j - ms;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = j++;
      k = p = 1;
    }
  }
  period = p;
  return ms + 1;
}

}  // namespace

TextFinder::TextFinder(const char* text, size_t length, bool caseSensitive)
    : text_(text, length), caseSensitive_(caseSensitive) {
  if (!caseSensitive_) {
    for (char& c : text_) c = FoldCase(c);
  }
  ChooseAnchor(nullptr, 0);
  if (text_.empty()) return;
  size_t period = 1, periodReversed = 1;
  const size_t split = MaximalSuffix(text_, false, period);
  const size_t splitReversed = MaximalSuffix(text_, true, periodReversed);
  if (splitReversed > split) {
    split_ = splitReversed;
    period = periodReversed;
  } else {
    split_ = split;
  }
  periodic_ = split_ + period <= text_.size() &&
              std::memcmp(text_.data(), text_.data() + period, split_) == 0;
  period_ = periodic_ ? period : std::max(split_, text_.size() - split_) + 1;
}

void TextFinder::ChooseAnchor(const char* sample, size_t length) {
  if (text_.empty()) return;
  size_t counts[256] = {};
  for (size_t i = 0; i < length; ++i) ++counts[static_cast<unsigned char>(sample[i])];
  // Without a sample the last byte is as good a guess as any other.
  size_t best = text_.size() - 1;
  size_t bestCost = kNoHit;
  for (size_t i = 0; length > 0 && i < text_.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text_[i]);
    unsigned char o = static_cast<unsigned char>(caseSensitive_ ? text_[i] : OtherCase(text_[i]));
    size_t cost = counts[b] + (o != b ? counts[o] : 0);
    // Two bytes to look for cost a second memchr pass over the block.
    if (o != b) cost += length / 256 + 1;
    if (cost < bestCost) {
      bestCost = cost;
      best = i;
    }
  }
  anchor_ = best;
  anchorByte_ = static_cast<unsigned char>(text_[best]);
  anchorOther_ = static_cast<unsigned char>(caseSensitive_ ? text_[best] : OtherCase(text_[best]));
}

bool TextFinder::MatchesAt(const char* p, size_t& compared) const {
  const size_t n = text_.size();
  if (caseSensitive_) {
    const size_t first = std::min(n, kFirstCompare);
    compared = first;
    if (std::memcmp(p, text_.data(), first) != 0) return false;
    compared = n;
    return std::memcmp(p + first, text_.data() + first, n - first) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (FoldCase(p[i]) != text_[i]) {
      compared = i + 1;
      return false;
    }
  }
  compared = n;
  return true;
}

unsigned char TextFinder::At(const char* data, size_t i) const {
  return static_cast<unsigned char>(caseSensitive_ ? data[i] : FoldCase(data[i]));
}

size_t TextFinder::NextAnchor(const char* data, size_t from, size_t end, int which,
                              FindCursor& cursor) const {
  size_t& next = cursor.next[which];
  size_t& searchedFrom = cursor.from[which];
  if (searchedFrom != kNoHit && searchedFrom <= from && (next == kNoHit || next >= from)) {
    return next;
  }
  searchedFrom = from;
  next = kNoHit;
  if (from >= end) return next;
  unsigned char byte = which == 0 ? anchorByte_ : anchorOther_;
  const void* hit = std::memchr(data + from, byte, end - from);
  if (hit != nullptr) next = static_cast<size_t>(static_cast<const char*>(hit) - data);
  return next;
}

size_t TextFinder::Find(const char* data, size_t length, size_t from, FindCursor& cursor) const {
  const size_t n = text_.size();
  if (n == 0 || length < n) return kNoHit;
  if (cursor.linear) return FindLinear(data, length, from, cursor);
  const size_t lastStart = length - n;
  // The anchor byte of a start s lies at s + anchor_; starts run up to lastStart.
  const size_t end = lastStart + anchor_ + 1;
  const bool twoBytes = anchorOther_ != anchorByte_;
  while (from <= lastStart) {
    size_t q = NextAnchor(data, from + anchor_, end, 0, cursor);
    if (twoBytes) {
      size_t r = NextAnchor(data, from + anchor_, end, 1, cursor);
      if (r < q) q = r;
    }
    if (q == kNoHit) return kNoHit;
    size_t start = q - anchor_;
    // Ordinary data fails most candidates within a few bytes; data that keeps the comparisons
    // long is searched by the linear method from here on.
    if (cursor.compared > 4 * start + 8 * n + 65536) {
      cursor.linear = true;
      return FindLinear(data, length, start, cursor);
    }
    size_t compared = 0;
    const bool matches = MatchesAt(data + start, compared);
    cursor.compared += compared;
    if (matches) return start;
    from = start + 1;
  }
  return kNoHit;
}

size_t TextFinder::FindLinear(const char* data, size_t length, size_t from,
                              FindCursor& cursor) const {
  if (cursor.linearFrom != kNoHit && cursor.linearFrom <= from) {
    if (cursor.linearHit == kNoHit || from <= cursor.linearHit) return cursor.linearHit;
  }
  const size_t n = text_.size();
  const unsigned char* x = reinterpret_cast<const unsigned char*>(text_.data());
  size_t j = from;
  size_t memory = 0;
  // Right after a hit the matcher goes on where it would have gone on by itself.
  if (cursor.linearFrom != kNoHit && cursor.linearFrom <= from && from <= cursor.resumeAt) {
    j = cursor.resumeAt;
    memory = cursor.resumeMemory;
  }
  cursor.linearFrom = from;
  cursor.linearHit = kNoHit;
  while (j + n <= length) {
    // The right part of the text first, from the split on (or past the bytes known to match).
    size_t i = std::max(split_, memory);
    while (i < n && x[i] == At(data, j + i)) ++i;
    if (i < n) {
      j += i - split_ + 1;
      memory = 0;
      continue;
    }
    // Then the left part, down to the bytes known to match.
    i = split_;
    while (i > memory && x[i - 1] == At(data, j + i - 1)) --i;
    if (i <= memory) {
      cursor.linearHit = j;
      cursor.resumeAt = j + period_;
      cursor.resumeMemory = periodic_ ? n - period_ : 0;
      return j;
    }
    j += period_;
    memory = periodic_ ? n - period_ : 0;
  }
  return kNoHit;
}
