// Shared by the protocol tests: the cipher tables, an independent 8-bit cipher feedback built on
// nettle, and hex helpers.
#pragma once

#include <string>

#include "base/dzstring.h"

// Twofish in 8-bit cipher feedback, keyed with the SHA-1 digest of keyText padded to 24 bytes,
// the register starting at the encryption of the block 00 01 .. 0F; built on nettle only.
std::string NettleCfb8(const std::string& data, const std::string& keyText, bool encrypt);

std::string NettleMd5(const std::string& data);

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

// The bytes of s as a String (NUL bytes included).
String FromStd(const std::string& s);
