// Looking at processes through /proc, for tests that must show a child or grandchild is gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// True while pid exists and has not ended (a finished, unreaped entry counts as ended).
bool ProcessRunning(pid_t pid);
// True while /proc holds any entry for pid, a finished one included.
bool ProcessEntryExists(pid_t pid);
// Waits at most ms until ProcessRunning(pid) is false; returns true when it is.
bool WaitUntilNotRunning(pid_t pid, int ms);
// Waits at most ms until /proc holds no entry for pid; returns true when it holds none.
bool WaitUntilNoEntry(pid_t pid, int ms);
// The pids whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid);
// The running pids whose parent chain reaches pid: its children, theirs, and so on.
std::vector<pid_t> DescendantsOf(pid_t pid);
// Waits at most ms for path to hold a positive decimal number; 0 when it never does.
pid_t WaitForPidFile(const std::string& path, int ms);
