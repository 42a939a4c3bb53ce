// The process-wide records shared by the main thread and the connection threads: JEVFlags
// (process-control requests, the upgrade claim, the start time), AgentStatus (identity texts and
// connection counters) and ThreadParams (what the listener hands to a new connection thread).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/dzstring.h"
#include "net/address.h"

// Guards the connection counters of AgentStatus, JEVFlags.upgradeScript and the raising of
// JEVFlags.upgrade.
extern std::mutex thread_mutex;
// Guards JEVFlags.upgrading, the one process-wide upgrade claim.
extern std::mutex upgrade_mutex;

// Requests raised by connection threads (and the SIGSEGV handler) for the main thread, which
// reads them once a turn. The request flags are atomic and lock-free, so a signal handler may
// set them.
class TJEVFlags {
 public:
  TJEVFlags();

  int32_t upgrading = 0;              // guarded by upgrade_mutex
  std::atomic<int32_t> terminate{0};  // QUIT asked the process to end
  std::atomic<int32_t> reload{0};     // ReloadApp or the crash handler asked for re-execution
  std::atomic<int32_t> upgrade{0};    // the upgrade script is ready; raised under thread_mutex
  String upgradeScript;               // guarded by thread_mutex; empty: none
  const time_t started;               // start time of this process image

  // Takes the upgrade claim under upgrade_mutex: 1 when this caller now holds it, 0 when an
  // upgrade is already under way.
  int ClaimUpgrade();
  // Releases the claim taken by ClaimUpgrade.
  void ReleaseUpgrade();
};

extern TJEVFlags JEVFlags;

// Identity texts and connection counters, reported by GetInfo.
struct AgentStatusRecord {
  const char* const AgentName = "jev monitoring agent";
  const char* const AgentPlatform = "Linux (Red Hat, Mandrake, SuSE)";
  const char* const AgentVersion = "1.28";
  const char* const AgentDeveloper = "The jev developers";
  const int32_t Service = 0;
  const int32_t Active = 0;
  int32_t ActiveConnections = 0;  // guarded by thread_mutex
  int32_t OpenedConnections = 0;  // guarded by thread_mutex
  int32_t FailedConnections = 0;  // guarded by thread_mutex
};

extern AgentStatusRecord AgentStatus;

// A consistent copy of the three counters, read under thread_mutex.
struct ConnectionCounters {
  int32_t active = 0;
  int32_t opened = 0;
  int32_t failed = 0;
};
ConnectionCounters ReadConnectionCounters();
// Counter steps, each under thread_mutex: a connection thread starts serving (active and opened
// +1), ends (active -1); the listener refuses a peer (failed +1).
void CountConnectionStarted();
void CountConnectionEnded();
void CountConnectionRefused();

// What the listener hands to a new connection thread, which owns it and the socket.
struct ThreadParams {
  int32_t sock = -1;  // the accepted socket descriptor
  IpAddress peer;     // the peer's address; an IPv4-mapped peer is held as IPv4
};
