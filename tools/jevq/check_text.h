// Text helpers shared by the check units (config_file.h converts between String and
// std::string): the reply's lines, numbers read leniently from reply lines, the agent's %XX
// escapes, and the plugin line's own rules.
#pragma once

#include <string>
#include <vector>

#include "base/dzstring.h"
#include "config/config_file.h"
#include "protocol/client.h"

using Lines = std::vector<std::string>;

// s without the blanks and tabs at its ends.
std::string Trimmed(const std::string& s);

// The reply's lines after the result code, the last line break not counted.
Lines ReplyLines(const ClientReply& reply);

// A reply value with the agent's %XX escapes undone, and a text escaped for a request line.
std::string Decoded(const std::string& escaped);
std::string Encoded(const std::string& s);

// A whole decimal number or a real number, blanks around it allowed; false for anything else.
bool ToInteger(const std::string& text, long long& out);
bool ToReal(const std::string& text, double& out);

// Plugin output is one line, and "|" starts the performance data: control bytes become blanks
// and "|" becomes "/".
std::string ForOutput(const std::string& s);

// \r, \n, \t and \\ in a probe text.
std::string Unescaped(const std::string& s);

// "1" or "0", the agent's boolean parameters.
std::string Flag(bool on);

// v with decimals digits after the point.
std::string ValueText(double v, int decimals);

// A CRC as "decimal (0xHEX)".
std::string CrcText(long long crc);
// A CRC in decimal or, with 0x, hexadecimal, at most 32 bits, as the agent reports it (the
// running value before the final inversion); with the prefix "crc32:" the usual CRC-32 (what
// crc32 or zlib print), turned into the agent's value. False for anything else.
bool ParseCrc(const std::string& text, long long& out);
