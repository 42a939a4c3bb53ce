// The configuration file's format, shared by the loader and the writer: the key table, the
// reading of a line piece by piece and the splitting of a key line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "base/dzstring.h"
#include "config/settings.h"

enum class ConfigKeyKind { kText, kNumber, kSwitch, kList };

struct ConfigKey {
  const char* name;  // lower case, as compared after lower-casing the file's key
  ConfigKeyKind kind;
  String TJEVSettings::*text;     // kText and kList
  int32_t TJEVSettings::*number;  // kNumber and kSwitch
  bool saved;                     // written by the saver
  bool hasDefault;                // false: a load keeps the field when the file lacks the key
  const char* textDefault;
  int32_t numberDefault;
  bool savedWhenEmpty = true;  // false: the saver adds a missing key only when it has a value
};

// Every key: the saved ones first, in the order the saver appends missing keys.
std::span<const ConfigKey> ConfigKeys();
const ConfigKey* FindConfigKey(const std::string& key);

// Pieces of a line hold at most this many bytes; the rest of a longer line is the next piece.
inline constexpr size_t kConfigPieceSize = 1023;

// Reads the next piece: bytes up to and including LF, at most kConfigPieceSize. 1: a piece was
// read; 0: end of file or a read error (tell them apart with ferror).
int ReadConfigPiece(FILE* f, std::string& piece);

// A key line's first byte is neither '#' nor ';' and it holds '='. For one: true, key is the
// text before the first '=' without surrounding blanks and tabs, in lower case, and valueStart
// the index of the first byte after the '=' that is neither blank nor tab (piece.size() when
// there is none).
bool SplitKeyLine(const std::string& piece, std::string& key, size_t& valueStart);

// name when it begins with "/"; otherwise name in the folder of the configuration file cfgPath
// (name itself when cfgPath has no folder part).
std::string ConfigRelativePath(const std::string& name, const char* cfgPath);

// The bytes of a String as a std::string.
std::string ToStdString(const String& s);
// A String holding the bytes of s.
String FromStdString(const std::string& s);
