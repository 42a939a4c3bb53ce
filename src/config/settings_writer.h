// Rewriting the configuration file: TJEVSettings::SaveOptions and SaveOptions_ (declared in
// settings.h) copy the file piece by piece into "<cfgPath>.New", replacing the values of the
// saved keys in place, append the saved keys the file lacked, keep the previous content as
// "<cfgPath>.Old" and move the new file over the old one with one atomic rename.
#pragma once

#include "config/settings.h"

// The call that moves the finished ".New" file over the configuration file; rename(2) unless a
// test installs another to make that step fail. nullptr restores rename(2).
using ConfigRenameFunction = int (*)(const char* from, const char* to);
void SetConfigRenameForTesting(ConfigRenameFunction rename);
