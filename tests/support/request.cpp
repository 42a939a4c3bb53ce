#include "support/request.h"

CXRequest MakeRequest(const char* text) { return CXRequest(String(text)); }

CXRequest MakeRequest(const String& text) { return CXRequest(text); }
