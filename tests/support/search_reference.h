// The reference for the text search: every start of a text in data, compared byte by byte.
#pragma once

#include <string>
#include <vector>

#include "commands/text_search.h"

inline std::vector<size_t> NaiveHits(const std::string& text, const std::string& data,
                                     bool caseSensitive) {
  std::vector<size_t> hits;
  if (text.empty()) return hits;
  for (size_t s = 0; s + text.size() <= data.size(); ++s) {
    size_t i = 0;
    while (i < text.size() &&
           (caseSensitive ? data[s + i] == text[i] : FoldCase(data[s + i]) == FoldCase(text[i]))) {
      ++i;
    }
    if (i == text.size()) hits.push_back(s);
  }
  return hits;
}
