#include "config/status.h"

std::mutex thread_mutex;
std::mutex upgrade_mutex;

TJEVFlags JEVFlags;
AgentStatusRecord AgentStatus;

TJEVFlags::TJEVFlags() : started(std::time(nullptr)) {}

int TJEVFlags::ClaimUpgrade() {
  std::lock_guard<std::mutex> lock(upgrade_mutex);
  if (upgrading != 0) return 0;
  upgrading = 1;
  return 1;
}

void TJEVFlags::ReleaseUpgrade() {
  std::lock_guard<std::mutex> lock(upgrade_mutex);
  upgrading = 0;
}

ConnectionCounters ReadConnectionCounters() {
  std::lock_guard<std::mutex> lock(thread_mutex);
  return {AgentStatus.ActiveConnections, AgentStatus.OpenedConnections,
          AgentStatus.FailedConnections};
}

void CountConnectionStarted() {
  std::lock_guard<std::mutex> lock(thread_mutex);
  ++AgentStatus.ActiveConnections;
  ++AgentStatus.OpenedConnections;
}

void CountConnectionEnded() {
  std::lock_guard<std::mutex> lock(thread_mutex);
  --AgentStatus.ActiveConnections;
}

void CountConnectionRefused() {
  std::lock_guard<std::mutex> lock(thread_mutex);
  ++AgentStatus.FailedConnections;
}
