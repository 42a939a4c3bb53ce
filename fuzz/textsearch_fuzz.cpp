// The block text search against a naive reference: every occurrence, in order, whether the
// search anchors on the text's rarest byte or runs its linear method from the start, with and
// without ASCII case folding. Input: a flag byte (bit 0 case-insensitive, bit 1 repeat the
// pieces below), a text-length byte, a repeat byte, then the text and the data. With bit 1 the
// text and the data are repeated (up to 64 times), which makes the periodic and nearly periodic
// texts that the linear method must handle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/text_search.h"
#include "support/search_reference.h"

namespace {

// Every occurrence as a scanner finds them: each search starts at the byte after the last hit,
// or (every third hit) further on, as a caller that skips a line does.
std::vector<size_t> Found(const TextFinder& finder, const std::string& data, bool linear,
                          const std::vector<size_t>& want) {
  std::vector<size_t> hits;
  FindCursor cursor;
  cursor.linear = linear;
  size_t from = 0;
  for (size_t hit; (hit = finder.Find(data.data(), data.size(), from, cursor)) != kNoHit;) {
    hits.push_back(hit);
    from = hit + 1;
    if (hits.size() % 3 == 0) from += hits.size() % 5;
    // Keep the reference in step with the skips.
    if (hits.size() > want.size()) break;
  }
  return hits;
}

// The naive hits as a caller with the same skips would see them.
std::vector<size_t> Expected(const std::vector<size_t>& all) {
  std::vector<size_t> out;
  size_t from = 0;
  for (size_t hit : all) {
    if (hit < from) continue;
    out.push_back(hit);
    from = hit + 1;
    if (out.size() % 3 == 0) from += out.size() % 5;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  const bool caseSensitive = (bytes[0] & 1) == 0;
  const bool repeat = (bytes[0] & 2) != 0;
  const size_t textLength = bytes[1];
  const size_t times = repeat ? 1 + bytes[2] % 64 : 1;
  const char* p = reinterpret_cast<const char*>(bytes + 3);
  const size_t left = size - 3;
  const std::string textPiece(p, std::min(textLength, left));
  const std::string dataPiece(p + textPiece.size(), left - textPiece.size());
  std::string text, data;
  for (size_t i = 0; i < times; ++i) text += textPiece;
  for (size_t i = 0; i < times; ++i) data += dataPiece;

  TextFinder finder(text.data(), text.size(), caseSensitive);
  const std::vector<size_t> want = Expected(NaiveHits(text, data, caseSensitive));
  for (bool linear : {false, true}) {
    finder.ChooseAnchor(data.data(), data.size());
    if (Found(finder, data, linear, want) != want) std::abort();
  }
  return 0;
}
