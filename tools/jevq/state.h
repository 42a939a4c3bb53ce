// What jevq check keeps between runs: small key=value files in a state directory, one per
// check identity, replaced atomically (a temporary file renamed over the old one), readable by
// the owner only, and a lock that keeps two runs of the same check from overlapping.
#pragma once

#include <map>
#include <string>

#include "base/handles.h"

using StateValues = std::map<std::string, std::string>;

// The directory to use: dirOption when not empty, else $XDG_STATE_HOME/jev, else
// $HOME/.local/state/jev. Creates it (and its missing parents) owner-only. 1 with dir set; 0
// with err when there is none or it cannot be created.
int ResolveStateDirectory(const std::string& dirOption, std::string& dir, std::string& err);

// The file name for one check identity: kind, then a hash of the identity's fields.
std::string StateFileName(const std::string& kind, const std::string& identity);

// Reads dir/name. 1 with values; 0 when the file does not exist (values empty); -1 with err
// when it exists but cannot be read.
int LoadState(const std::string& dir, const std::string& name, StateValues& values,
              std::string& err);

// Writes values to dir/name through a temporary file in dir and a rename, so a reader sees the
// old or the new file, never a part. 1 on success; 0 with err (no temporary file is left).
int SaveState(const std::string& dir, const std::string& name, const StateValues& values,
              std::string& err);

// Takes the exclusive lock of dir/name (a ".lock" file beside it), waiting until deadlineMs on
// the steady clock in milliseconds. 1 with lock holding it (released when lock is destroyed);
// 0 with err.
int LockState(const std::string& dir, const std::string& name, long long deadlineMs, UniqueFd& lock,
              std::string& err);

// Milliseconds of the steady clock, the time base of the deadlines.
long long SteadyNowMs();
