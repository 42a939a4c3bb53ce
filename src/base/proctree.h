// The processes that a started child brought with it, found through /proc: every process in the
// child's session or process group, and every descendant of those through the parent chain, so
// that also a descendant that started a session of its own is found while its parent lives.
// The agent uses it to end a child together with everything the child started.
#pragma once

#include <sys/types.h>

#include <map>
#include <vector>

#include "base/handles.h"

// The pids of the running or ended processes whose parent is parent, from /proc.
std::vector<pid_t> ProcessChildren(pid_t parent);

class ProcessTree {
 public:
  // roots: children of the agent, each the leader of its own session.
  explicit ProcessTree(std::vector<pid_t> roots);

  // Finds the processes and stops each one with SIGSTOP, so that none can start another one
  // unseen; looks again until a look finds no new process (bounded). Processes found in an
  // earlier call stay held, and their new descendants are found through them.
  void Freeze();
  // Sends sig to every process held. false when a root could not be signalled although it had
  // not ended (the system refused).
  bool Signal(int sig);
  // Whether any process held has not ended yet (a finished, unreaped one counts as ended).
  bool AnyRunning() const;
  // How many processes are held.
  size_t Size() const { return held_.size(); }

 private:
  // One process found, known by its pid and start time, so that a pid that the system has
  // meanwhile given to another process is never signalled. fd is its pidfd where the system
  // has them, which keeps naming that one process.
  struct Held {
    unsigned long long start = 0;
    UniqueFd fd;
  };
  bool SignalOne(pid_t pid, const Held& held, int sig) const;

  std::vector<pid_t> roots_;
  std::map<pid_t, Held> held_;
};
