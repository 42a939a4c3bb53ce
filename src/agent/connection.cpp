// One thread per accepted connection: one request in, one reply out (an accepted upgrade
// command keeps the connection for the transfer that follows it).
#include "agent/connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "commands/dispatch.h"
#include "commands/upgrade.h"
#include "config/output.h"
#include "config/settings.h"
#include "config/status.h"
#include "net/iplib.h"
#include "protocol/jev_const.h"

namespace {

constexpr int kReceiveSize = 1024;
// An upgrade transfer that stays silent this long is abandoned.
constexpr int kTransferSilenceMs = 60000;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long to wait for data before the idle limit must be looked at again: the limit counts
// whole seconds, so the connection ends once the clock's second has passed the second of the
// last data by more than timeout / 1000. -1: no limit.
int IdleWaitMs(time_t lastData, int timeoutMs) {
  if (timeoutMs <= 0) return -1;
  long long deadlineMs = (static_cast<long long>(lastData) + timeoutMs / 1000 + 1) * 1000;
  long long wait = deadlineMs - NowMs() + 1;
  if (wait < 0) return 0;
  if (wait > 24LL * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(wait);
}

bool IdleLimitPassed(time_t lastData, int timeoutMs) {
  return timeoutMs > 0 && lastData + timeoutMs / 1000 < time(nullptr);
}

// Sends the whole reply; a reply that cannot be sent is lost and the connection ends as usual.
void SendAll(int sock, const String& packet) {
  const char* p = packet.Data();
  int left = packet.Length();
  while (left > 0) {
    ssize_t n = send(sock, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<int>(n);
  }
}

void AnswerRequest(CXRequest& request, JEVReply& reply, const ThreadParams& params,
                   UpgradeRec& upgrade) {
  String password = CurrentSettings()->password;
  if (request.ParseInitRequest(password, params.peer) != 1) {
    showmessage("<-- Invalid CX request received\n", params.peer, MsgInfo, 0);
    return;
  }
  showmessage("<-- Correct CX request received\n", params.peer, MsgInfo, 0);
  reply.InitPacket(nullptr, request.GetSessionKey());
  int processed = ProcessCXRequest(request, reply, JEVFlags, params, upgrade);
  char code[4] = {};
  if (reply.Length() > 2) memcpy(code, reply.Data(), 3);
  if (processed) {
    showmessage("--> request processed (%s)\n", params.peer, MsgInfo, 1, code);
  } else {
    showmessage("--> request rejected or operation failed (%s)\n", params.peer, MsgInfo, 1, code);
  }
  reply.FinalizePacket();
  SendAll(params.sock, reply);
}

// Collects, answers and (for an accepted upgrade) transfers; returns when the connection must
// end.
void Serve(const ThreadParams& params, UpgradeRec& upgrade) {
  CXRequest request;
  JEVReply reply;
  String err;
  char buf[kReceiveSize];
  time_t lastData = time(nullptr);

  for (;;) {
    int waitMs =
        upgrade.active ? kTransferSilenceMs : IdleWaitMs(lastData, CurrentSettings()->timeout);
    pollfd pfd{params.sock, POLLIN, 0};
    int ready = poll(&pfd, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      if (upgrade.active) return;
      if (IdleLimitPassed(lastData, CurrentSettings()->timeout)) return;
      continue;
    }
    ssize_t n = recv(params.sock, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;

    if (upgrade.active) {
      DoUpgrading(upgrade, buf, static_cast<int>(n), err);
      if (upgrade.active) continue;
      if (err.Length() > 0) {
        reply.SetResult("300") += err;
      } else {
        reply.SetResult("200");
      }
      reply.FinalizePacket();
      SendAll(params.sock, reply);
      return;
    }

    lastData = time(nullptr);
    request.AddData(buf, static_cast<int>(n));
    // A packet announcing more than kMaxPacketLength counts as whole at once, so an oversized
    // announcement is rejected here instead of being collected.
    if (!request.WholePacket()) continue;
    AnswerRequest(request, reply, params, upgrade);
    if (!upgrade.active) return;
  }
}

}  // namespace

void* ClientExecute(void* arg) {
  ThreadParams params;
  {
    std::unique_ptr<ThreadParams> owned(static_cast<ThreadParams*>(arg));
    params = *owned;
  }
  CountConnectionStarted();

  UpgradeRec upgrade;
  Serve(params, upgrade);

  showmessage("Session closed, wait for next ..\n", LOCAL, MsgInfo, 0);
  shutdown(params.sock, SHUT_RDWR);
  close(params.sock);
  if (upgrade.active) AbandonUpgrade(upgrade);
  // The count drops last: the main loop waits for it before it ends or replaces the process,
  // so a reply (to QUIT or ReloadApp above all) has left by then.
  CountConnectionEnded();
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (JEVFlags.upgradeScript.Length() > 0) JEVFlags.upgrade = 1;
  }
  return nullptr;
}

int StartConnection(int sock, in_addr peer) {
  auto params = std::make_unique<ThreadParams>();
  params->sock = sock;
  params->peer = peer;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ClientExecute, params.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    String reason = GetErrorStr(rc);
    reason.SetZero();
    showmessage("Cannot start connection thread: %s\n", peer, MsgBad, 1, reason.Data());
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return 0;
  }
  params.release();
  return 1;
}
