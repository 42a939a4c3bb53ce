// Block search for one text: memchr for the text's rarest byte, then a comparison of the whole
// text around each candidate.
#include "commands/text_search.h"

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

}  // namespace

TextFinder::TextFinder(const char* text, size_t length, bool caseSensitive)
    : text_(text, length), caseSensitive_(caseSensitive) {
  if (!caseSensitive_) {
    for (char& c : text_) c = FoldCase(c);
  }
  ChooseAnchor(nullptr, 0);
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

bool TextFinder::MatchesAt(const char* p) const {
  if (caseSensitive_) return std::memcmp(p, text_.data(), text_.size()) == 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (FoldCase(p[i]) != text_[i]) return false;
  }
  return true;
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
    if (MatchesAt(data + start)) return start;
    from = start + 1;
  }
  return kNoHit;
}
