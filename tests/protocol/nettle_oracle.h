// An independent reference for the packet cipher and the password digest, built on nettle only.
// Used by the protocol tests and by the EncodeData benchmark.
#pragma once

#include <string>

// Twofish in 8-bit cipher feedback, keyed with the SHA-1 digest of keyText padded to 24 bytes,
// the register starting at the encryption of the block 00 01 .. 0F.
std::string NettleCfb8(const std::string& data, const std::string& keyText, bool encrypt);

std::string NettleMd5(const std::string& data);
