// Building requests for handler tests.
#pragma once

#include "protocol/jev_const.h"

// A CXRequest holding text as a handler receives it (no session key).
CXRequest MakeRequest(const char* text);
CXRequest MakeRequest(const String& text);
