// File system and path utilities: path text with "/" as the only delimiter, directory search by
// wildcard mask and attribute request, single-file queries, temporary file names. No function
// keeps state outside its arguments; all may run on any thread at the same time.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>

#include "base/dzstring.h"
#include "base/handles.h"

// Attribute bits of a found directory entry. A search request names the bits it accepts (mask
// 63); ATTR_SYMLINK lies outside that mask, so no search ever returns a symbolic link.
constexpr int ATTR_READONLY = 1;    // the agent may not write the entry
constexpr int ATTR_HIDDEN = 2;      // name begins with "." and is neither "." nor ".."
constexpr int ATTR_SPECIAL = 4;     // neither a regular file nor a directory (by lstat)
constexpr int ATTR_DIRECTORY = 16;  // a directory
constexpr int ATTR_SYMLINK = 64;    // a symbolic link

// The state of one directory search. A copy is a snapshot of the found entry only: it does not
// share the open directory (its dirHandle is null), so closing or dropping it never touches the
// search it came from. Dropping a record closes its own open search.
struct TSearchRec {
  int64_t time = 0;  // st_mtime of the found entry (lstat)
  int64_t size = 0;  // st_size of the found entry (lstat)
  uint32_t attr = 0;
  char name[256] = {};  // NUL-terminated, cut to 255 bytes
  uint32_t mode = 0;    // st_mode of the found entry (lstat)
  DIR* dirHandle = nullptr;
  uint32_t rejectAttr = 0;  // complement of (request AND 63)
  String path;              // the directory searched, always ending in "/"
  String mask;              // shell wildcard pattern for the names
  int readError = 0;        // errno of a failed directory read; 0 when the search ran to the end

  TSearchRec() = default;
  TSearchRec(const TSearchRec& other);
  TSearchRec& operator=(const TSearchRec& other);
  ~TSearchRec();
};

// 1 when 1 <= i <= s.Length() and byte i is "/"; else 0.
int IsPathDelimiter(const String& s, int i);
// s with "/" appended unless it already ends in one; "" gives "/".
String IncludeTrailingPathDelimiter(const String& s);
// s without one trailing "/".
String ExcludeTrailingPathDelimiter(const String& s);
// 1-based position of the last byte of s that occurs in the NUL-terminated set delims, or 0.
int LastDelimiter(const char* delims, const String& s);
// The directory part including its trailing "/"; empty when s holds no "/".
String ExtractFilePath(const String& s);
// The bytes after the last "/" (all of s without one), at most 4095 bytes.
String ExtractFileName(const String& s);
// Always 0: every byte is one character; no multi-byte encoding is recognised.
int ByteType(const String& s, int i);

// 1 when path names a regular file (links followed); else 0.
int FileExists(const char* path);
// 1 when path names a directory (links followed); else 0.
int DirectoryExists(const char* path);
// Size in bytes, or -1 when stat fails.
int64_t FileSize(const char* path);
// Modification time in seconds since the epoch, or -1 when stat fails.
int32_t FileAge(const char* path);
// 1 when statfs tells that path (links followed) lies on a pseudo file system whose files are
// made by the kernel as they are read (procfs, sysfs, debugfs, tracefs, securityfs, cgroup
// and cgroup2, bpf, configfs, pstore, efivarfs, fusectl, binfmt_misc, selinuxfs, smackfs,
// devpts, mqueue, rpc_pipefs, nfsd): a read there may block for ever, never reach an end or
// consume what it reads. Else 0, also when statfs fails.
int OnPseudoFileSystem(const char* path);
// 1 when path names a regular file (links followed) that is not on a pseudo file system, so
// that reading it ends; else 0.
int IsOrdinaryFile(const char* path);
// A descriptor open for reading on path when it names a regular file (links followed) that is
// not on a pseudo file system; an empty one otherwise. A fifo, device, socket or pseudo file is
// never read, so it can neither block the caller nor feed it endless data, and one put in the
// file's place between the checks is refused too.
UniqueFd OpenRegularFile(const char* path);
// read() that resumes after a signal: the byte count, 0 at the end of the file, -1 on an error.
ssize_t ReadSome(int fd, char* buf, size_t n);
// 1 when unlink succeeds; else 0.
int DeleteFile(const char* path);
// The current working directory; empty when it cannot be read.
String GetCurrentDir();

// Starts a search of directory path (empty: the current directory) for names matching mask
// (fnmatch, flags 0) whose attributes the request attr accepts. Returns 0 with the entry in sr,
// -1 when no entry qualifies, or the errno of opendir. On any non-zero result the search is
// already closed; callers may call FindClose unconditionally.
int FindFirst(const String& path, const String& mask, int attr, TSearchRec& sr);
// The next qualifying entry: 0 found, -1 no more (readError tells whether the directory ended or
// a read failed). Entries come in directory order.
int FindNext(TSearchRec& sr);
// Closes the search when open; calling it again does nothing.
void FindClose(TSearchRec& sr);
// The step shared by FindFirst and FindNext: reads entries until one qualifies (0) or the
// directory ends or fails (-1).
int FindMatchingFile(TSearchRec& sr);
// Full path of the first regular file (no link, no directory) matching pattern, whose last
// component may hold wildcards; empty when there is none. Without "/" the current directory is
// searched and the result has no directory part.
String GetFirstMatchedFile(const String& pattern);

// Writes a temporary file path into buf (size bytes, terminator included): the directory of
// TMPDIR, else TMP, else "./", followed by name, or when name is null by "tmp-<thread id>-<n>"
// with the smallest n (0 to 1998) that no directory entry has yet. Returns 1, or 0 with buf
// empty (buf untouched when it is null or size <= 15).
// Only a name is chosen; the caller must create the file exclusively (open with
// O_CREAT | O_EXCL, or O_NOFOLLOW) so that a link planted under that name can never redirect
// the write.
int gettempfilename(char* buf, int size, const char* name);
// A number unique to the calling thread among the process's threads (pid * 256 + pthread_self).
int64_t GetUniqueThreadID();
