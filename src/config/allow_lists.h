// The administrator's allow-lists for the commands that run programs: the command lines that
// TEST-ExternalPrg and ACT-ExternalCmd may run (programsfile) and the digests of the scripts
// that TEST-ShellScript may run (scriptsfile). Both are read with the configuration file and
// published with the settings record, so a reload changes them at once for every request.
#pragma once

#include <string>
#include <vector>

#include "base/dzstring.h"

// One allowed command line: its words as the process runner splits them; with a final unquoted
// word "*", any further words may follow.
struct AllowedProgram {
  std::string text;                // the line without a final "*"
  std::vector<std::string> words;  // the words of text
  bool anyTail = false;
  bool scriptTemplate = false;  // holds %script% or %params%: a TEST-ShellScript template only
};

struct AllowLists {
  bool programsListed = false;  // programsfile is set: only its lines may run
  std::vector<AllowedProgram> programs;
  bool scriptsListed = false;  // scriptsfile is set: only scripts of its digests may run
  std::vector<std::string> scriptDigests;  // 64 lower-case hexadecimal digits each
};

// Reads the lists that programsPath and scriptsPath name (empty: that list is not set); a path
// that does not begin with "/" lies in the folder of cfgPath. 1: lists filled; 0: err names the
// file and the reason (cannot be read, may be written by others than root or the agent's own
// user, a line that is no digest), and lists is unchanged.
int LoadAllowLists(const String& programsPath, const String& scriptsPath, const char* cfgPath,
                   AllowLists& lists, String& err);

// The entries of a programs file's text: one per line, blanks around it and "#" comment lines
// and empty lines skipped.
std::vector<AllowedProgram> ParseProgramList(const std::string& text);

// True when no program list is set, or cmdline (split as the process runner splits it) equals
// an entry that is not a script template, or begins with the words of one that ends in "*".
bool ProgramAllowed(const AllowLists& lists, const char* cmdline);

// For TEST-ShellScript: true when no program list is set, or the template with %script% and
// %params% replaced equals (as ProgramAllowed) an entry with the same replacements.
bool ScriptCommandAllowed(const AllowLists& lists, const String& pattern, const char* script,
                          const char* params);

// True when no script list is set or hexDigest (lower case) is listed.
bool ScriptDigestAllowed(const AllowLists& lists, const std::string& hexDigest);
