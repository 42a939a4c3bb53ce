// Shared by the protocol tests: the cipher tables, the nettle oracle and hex helpers.
#pragma once

#include <string>

#include "base/dzstring.h"
#include "nettle_oracle.h"
#include "support/temp_dir.h"

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);
