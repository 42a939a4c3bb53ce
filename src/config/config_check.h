// The configuration check of "jev -t FILE": what a load passes over in silence (unknown keys,
// numbers that are not numbers, filter marks that do not match the filter list), what breaks
// later (script files, log folders) and a password file that others may read, each with its
// line; then the settings in effect. A normal start reports the first kind as warnings too.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.h"

struct ConfigFinding {
  int line = 0;  // 1-based; 0 for the file as a whole
  std::string text;
};

// The findings of the file's lines: unknown keys (with the closest known key), values of
// number keys that are not whole decimal numbers, switch values other than 0 and 1, and
// filtermarks with fewer or more marks than filterlist has entries. An unreadable file gives
// nothing (the load reports it).
std::vector<ConfigFinding> ScanConfigFile(const char* path);

// The findings of loaded settings: a script setting naming a file that does not exist or is not
// executable, a log folder the agent cannot write, a configuration file holding the password
// that others may read.
std::vector<ConfigFinding> CheckLoadedSettings(const TJEVSettings& settings);

// The known key closest to key in spelling, or "" when none is close.
std::string ClosestConfigKey(const std::string& key);

// The whole check: loads path exactly as a start would (without opening a port or a log),
// prints every finding as "PATH:LINE: text", the load's errors, then the settings in effect
// (the password only as set or not set). 0 when the agent would start with the file, else 1.
int CheckConfiguration(const char* path, FILE* out);
