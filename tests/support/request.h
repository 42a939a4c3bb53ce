// Building requests for handler tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "protocol/jev_const.h"

// A CXRequest holding text as a handler receives it (no session key).
CXRequest MakeRequest(const char* text);
CXRequest MakeRequest(const String& text);

// Request parameter lines by their 1-based index ({{1, "a"}, {7, "1"}}); the lines in between
// stay empty.
std::vector<std::string> ParamsAt(std::initializer_list<std::pair<int, std::string>> at);
