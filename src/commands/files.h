// The file and folder tests: TEST-FileExists, TEST-CountFiles, TEST-FileCRC, TEST-FileCompare,
// TEST-FolderSize and TEST-UNC, and the functions they share (file status, counting and summing
// a folder tree, the CRC and comparison of files, the newest/oldest-entry path macros).
#pragma once

#include <cstdint>
#include <functional>

#include "base/dzstring.h"
#include "protocol/jev_const.h"

// The condition of TEST-CountFiles; every mode but SubFolders counts only entries that are not
// directories.
enum TCountFilesMode {
  AllFiles = 0,
  OlderThan = 1,    // modification minute < current minute - limit
  NewerThan = 2,    // modification minute > current minute - limit
  BiggerThan = 3,   // size in bytes > limit
  SmallerThan = 4,  // size in bytes < limit
  SubFolders = 5,   // directories other than "." and ".."
};
extern const char* const CountFilesModeName[6];

// Whole minutes since the epoch of a time in seconds (truncated toward zero), and of now.
long sec2min(long s);
long now_min();

// The "600" reply of a test whose enable setting is off.
void RefuseDisabledTest(JEVReply& reply);
// The 301 text for a folder that could not be read: its path (line breaks escaped) and why.
String UnreadableFolderText(const String& path, int error);

// 1 when path is not empty and lstat succeeds (links are not followed: a link or a directory
// reports its own size and times): size, status-change and modification time in seconds.
// 0 otherwise, with nothing stored.
int GetFileInfo(const char* path, long& size, long& ctime, long& mtime);

// The number of entries of folder (empty: the current directory) whose names match mask and
// that meet mode's condition with limit (minutes or bytes), over the writable, non-hidden
// sub-folders too when subfolders is set. -1 when the folder cannot be searched; -2 when a
// sub-folder below it cannot be read (permission, the descriptor limit, a read error, or a folder
// moved away during the walk), with err naming the first one and why. Symbolic links are never
// counted nor followed; entries that vanish during the walk are not counted. Any depth costs
// memory only: the walk keeps a bounded number of descriptors open and does not recurse.
int CountFiles(String folder, const String& mask, int subfolders, TCountFilesMode mode, int limit,
               String& err);
int CountFiles(String folder, const String& mask, int subfolders, TCountFilesMode mode, int limit);

// Total size in bytes of the files of path (a folder, or a folder plus a file mask such as
// /var/log/*.log, or one file), with every sub-folder when subfolders is set; -1 when the folder
// cannot be opened; -2 with err as for CountFiles. Symbolic links are never counted nor followed.
int64_t GetFolderSize(String path, int subfolders, String& err);
int64_t GetFolderSize(String path, int subfolders);

// 1 when statfs of path succeeds: total, free and unprivileged-available bytes of its file
// system. 0 otherwise, with errno telling why.
int GetUNCDriveInfo(const char* path, long long& total, long long& free, long long& available);

// 1 with the running (not inverted) CRC-32 of the file's bytes in *crc: an empty file gives
// 4294967295. 0 with err "File is not specified", "Cannot open file" (missing, unreadable, or
// neither a regular file nor a folder: a fifo or device is never read) or "Read error" (a
// folder, or a read that failed).
int GetFileCRC(const char* path, unsigned int* crc, String& err);

// 1 when the common length of the two files' contents is alike (so a file that is a prefix of
// the other counts as alike), 0 when it differs, -1 when a name is empty, a file is not an
// openable regular file, or a read fails.
int CompareFiles(const char* a, const char* b);

// Positive when the whole content of needleFile occurs in haystack, 0 when not, -1 on error
// (an empty needleFile name, a needle that is not an openable regular file or holds more than
// 8 MiB, or an error of the search). An empty needle file is contained in every file.
long FindFileInFile(const char* haystack, const char* needleFile,
                    const std::function<bool()>& clientGone = {});

// path with its macros %newestfile%, %oldestfile%, %newestfolder% and %oldestfolder% (any
// letter case) replaced left to right by the name of the newest or oldest file or folder of the
// directory built so far. When a macro's directory holds no candidate, path comes back
// unchanged, macros and all.
String GetFileUsingSpecialMacros(String path);

void ProcessTest_UNC(const CXRequest& parameters, JEVReply& reply);
void ProcessTest_FolderSize(const CXRequest& parameters, JEVReply& reply);
void ProcessTest_FileExists(const CXRequest& parameters, JEVReply& reply);
void ProcessTest_FileCompare(const CXRequest& parameters, JEVReply& reply);
void ProcessTest_FileCRC(const CXRequest& parameters, JEVReply& reply);
void ProcessTest_CountFiles(const CXRequest& parameters, JEVReply& reply);
