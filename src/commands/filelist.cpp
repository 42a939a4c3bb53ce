// GetFilesList: lets the monitoring server browse the monitored host's directories, so that an
// administrator can pick the files and folders to watch.
#include "commands/filelist.h"

#include <cerrno>
#include <cstring>

#include "commands/files.h"
#include "config/settings.h"

namespace {

bool AnyFileTestEnabled() {
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  return settings->foldersize || settings->countfiles || settings->fileexists ||
         settings->filecrc || settings->comparefiles || settings->textlog;
}

// A file path lists the file's directory; an empty one lists "/".
String DirectoryToList(String dir) {
  if (dir.Length() == 0) dir = "/";
  dir.SetZero();
  if (!IsPathDelimiter(dir, dir.Length()) && !DirectoryExists(dir.Data())) {
    dir = ExtractFilePath(dir);
  }
  return IncludeTrailingPathDelimiter(dir);
}

// Adds the entries of dir matching mask, the folders or the files, to block; returns how many.
// A folder that does not exist lists nothing; one that exists but cannot be read whole sets err.
int AddEntries(const String& dir, const String& mask, int attr, bool folders, JEVReply& block,
               const int (&fields)[3], String& err) {
  int count = 0;
  TSearchRec search;
  int r = FindFirst(dir, mask, attr, search);
  for (; r == 0; r = FindNext(search)) {
    const bool isFolder = (search.attr & ATTR_DIRECTORY) != 0;
    if (isFolder != folders) continue;
    if (folders && std::strcmp(search.name, ".") == 0) continue;
    ++count;
    AddFileStr(block, dir, search, fields[0], fields[1], fields[2]);
  }
  FindClose(search);
  const int error = r > 0 ? r : search.readError;
  if (error != 0 && error != ENOENT && error != ENOTDIR) err = UnreadableFolderText(dir, error);
  return count;
}

}  // namespace

void ProcessInfo_GetFileList(const CXRequest& parameters, JEVReply& reply) {
  if (!AnyFileTestEnabled()) {
    RefuseDisabledTest(reply);
    return;
  }
  const String dir = DirectoryToList(parameters.GetParam(1, 1));
  String mask = parameters.GetParam(2, 1);
  if (mask.Length() == 0) mask = "*";
  const int fields[3] = {jevDecodeBool(parameters.GetParam(7, 1)),
                         jevDecodeBool(parameters.GetParam(8, 1)),
                         jevDecodeBool(parameters.GetParam(9, 1))};
  int attr = 63;
  if (!jevDecodeBool(parameters.GetParam(5, 1))) attr -= ATTR_HIDDEN;
  if (!jevDecodeBool(parameters.GetParam(6, 1))) attr -= ATTR_SPECIAL;

  JEVReply block;
  int count = 0;
  String err;
  if (jevDecodeBool(parameters.GetParam(3, 1)))
    count += AddEntries(dir, "*", attr, true, block, fields, err);
  if (err.Length() == 0 && jevDecodeBool(parameters.GetParam(4, 1)))
    count += AddEntries(dir, mask, attr, false, block, fields, err);
  if (err.Length() > 0) {
    reply.SetResult("301") += err;
    return;
  }

  reply.SetResult("200");
  reply.AddStringParam(dir, 1);
  reply.AddIntParam(count);
  reply.AddIntParam(2 + fields[0] + fields[1] + fields[2]);
  reply += block;
}

void AddFileStr(JEVReply& out, const String& dir, TSearchRec entry, int withSize, int withCtime,
                int withMtime) {
  // A name is one reply line: its line breaks travel as the protocol's escapes, so that a name
  // cannot pose as more entries.
  out.AddStringParam(entry.name, 1);
  out.AddIntParam(static_cast<int>(entry.attr));
  if (withSize) out.AddIntParam(static_cast<long long>(entry.size));
  if (withCtime) {
    String path = dir + entry.name;
    path.SetZero();
    long size = 0, ctime = 0, mtime = 0;
    if (!GetFileInfo(path.Data(), size, ctime, mtime)) ctime = 0;
    out.AddTimeParam(ctime);
  }
  if (withMtime) {
    const long mtime = static_cast<long>(entry.time);
    out.AddTimeParam(mtime);
  }
}
