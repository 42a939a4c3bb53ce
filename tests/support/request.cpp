#include "support/request.h"

CXRequest MakeRequest(const char* text) { return CXRequest(String(text)); }

CXRequest MakeRequest(const String& text) { return CXRequest(text); }

std::vector<std::string> ParamsAt(std::initializer_list<std::pair<int, std::string>> at) {
  std::vector<std::string> params;
  for (const auto& [n, value] : at) {
    if (params.size() < static_cast<size_t>(n)) params.resize(static_cast<size_t>(n));
    params[static_cast<size_t>(n - 1)] = value;
  }
  return params;
}
