// GetFilesList: one directory of the monitored host, folders and files separately selectable,
// with optional size and time fields per entry.
#pragma once

#include "base/fileutils.h"
#include "protocol/jev_const.h"

// Enabled when any file-related test is (foldersize, countfiles, fileexists, filecrc,
// comparefiles, textlog). "200", the directory listed (ending in "/"), the entry count, the
// fields per entry (2 to 5), then the folders (".." included, "." not) and the files matching
// the mask. A directory that cannot be opened lists no entries.
void ProcessInfo_GetFileList(const CXRequest& parameters, JEVReply& reply);

// Appends the fields of one found entry of dir to out: name (line breaks escaped), attribute bits,
// then its size, status-change time (0 when the entry can no longer be examined) and modification
// time, each when asked for.
void AddFileStr(JEVReply& out, const String& dir, TSearchRec entry, int withSize, int withCtime,
                int withMtime);
