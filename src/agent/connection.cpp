// One thread per accepted connection at a time: one request in, one reply out (an accepted
// upgrade command keeps the connection for the transfer that follows it). Threads that have
// finished a connection wait a few seconds for the next one before they end.
#include "agent/connection.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "agent/connection_seams.h"
#include "base/handles.h"
#include "commands/dispatch.h"
#include "commands/upgrade.h"
#include "config/output.h"
#include "config/settings.h"
#include "config/status.h"
#include "net/ipfilter.h"
#include "net/iplib.h"
#include "protocol/jev_const.h"

namespace {

constexpr int kReceiveSize = 1024;

// Microseconds on the monotonic clock, which a change of the system time does not move. Finer
// than the limits, so that a limit never ends a connection before it has fully passed.
long long MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The one-minute caps: the longest a request may take to arrive, and the longest an upgrade
// transfer may stay silent. Builds with the tests take a shorter cap from JEV_TEST_LIMIT_MS, so
// that the tests see these limits pass in seconds; other builds have no such variable.
constexpr long long kMaxWaitMs = 60000;
long long MaxWaitMs() {
#ifdef JEV_TEST_SEAMS
  static const long long cap = [] {
    const char* value = getenv("JEV_TEST_LIMIT_MS");
    long long ms = value != nullptr ? atoll(value) : 0;
    return ms > 0 && ms < kMaxWaitMs ? ms : kMaxWaitMs;
  }();
  return cap;
#else
  return kMaxWaitMs;
#endif
}

// The longest a request may take to arrive, counted from the accept: ten idle limits, at most a
// minute, and a minute without an idle limit. Without it a peer sending a byte now and then, or
// nothing at all while the idle limit is off, would hold its connection and its thread for ever.
long long RequestLimitMs(int timeoutMs) {
  if (timeoutMs <= 0) return MaxWaitMs();
  return std::min(10LL * timeoutMs, MaxWaitMs());
}

// When a connection still collecting its request ends (monotonic microseconds): timeoutMs after
// its last data (timeoutMs <= 0: no idle limit), and at the latest RequestLimitMs after the
// accept.
long long RequestDueUs(long long lastData, long long accepted, int timeoutMs) {
  long long whole = accepted + 1000 * RequestLimitMs(timeoutMs);
  if (timeoutMs <= 0) return whole;
  return std::min(lastData + 1000LL * timeoutMs, whole);
}

// Sends the whole reply; a reply that cannot be sent is lost and the connection ends as usual.
// The last reply of a connection is sent with MSG_MORE: the kernel holds its final segment
// until the shutdown that follows, which then carries the FIN, so the peer gets the reply and
// the end of the connection in one segment instead of two.
void SendAll(int sock, const String& packet, bool last) {
  const char* p = packet.Data();
  int left = packet.Length();
  const int flags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
  while (left > 0) {
    ssize_t n = send(sock, p, static_cast<size_t>(left), flags);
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
  // An accepted upgrade keeps the connection for the transfer, which waits for this reply.
  SendAll(params.sock, reply, !upgrade.active);
}

// Collects, answers and (for an accepted upgrade) transfers; returns when the connection must
// end.
void Serve(const ThreadParams& params, UpgradeRec& upgrade) {
  CXRequest request;
  JEVReply reply;
  String err;
  char buf[kReceiveSize];
  // The thread serves the connection as soon as it is accepted.
  const long long accepted = MonotonicUs();
  long long lastData = accepted;

  for (;;) {
    // Bytes that are already there are taken at once; only an empty socket is waited for.
    ssize_t n = recv(params.sock, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int waitMs = static_cast<int>(MaxWaitMs());
      if (!upgrade.active) {
        long long left =
            RequestDueUs(lastData, accepted, CurrentSettings()->timeout) - MonotonicUs();
        if (left <= 0) return;
        // Rounded up: a wait that ends early only comes back here to wait the rest.
        waitMs = static_cast<int>(std::min((left + 999) / 1000, MaxWaitMs()));
      }
      pollfd pfd{params.sock, POLLIN, 0};
      int ready = poll(&pfd, 1, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A wait that ran out is looked at again by the next turn.
      if (ready == 0 && upgrade.active) return;
      continue;
    }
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
      SendAll(params.sock, reply, true);
      return;
    }

    // The buffer grows with the bytes that arrive, not with the length the packet announces.
    request.AddData(buf, static_cast<int>(n));
    // A packet announcing more than kMaxPacketLength counts as whole at once, so an oversized
    // announcement is rejected here instead of being collected.
    if (!request.WholePacket()) {
      lastData = MonotonicUs();
      continue;
    }
    AnswerRequest(request, reply, params, upgrade);
    if (!upgrade.active) return;
  }
}

// Connection threads are kept for reuse. A thread that has served its connection takes the next
// waiting one itself. When none is waiting, one such thread at a time watches the listening socket
// and is woken by the kernel when the next connection arrives; the others park on their slot's
// condition variable (no CPU while parked) and serve the next connection the listener hands to
// them; after kParkTime without one they end. The listener hands a connection to the thread
// parked last, so under a falling load the threads parked longest run out and end.
constexpr std::chrono::seconds kParkTime{5};

void ServeConnection(const ThreadParams& params);

// Tells the CPU that this is a spin-wait.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

#ifdef JEV_TEST_SEAMS
std::atomic<int> failNextThread{0};
std::atomic<void (*)()> nextParkExpiry{nullptr};
#endif

enum class Taken {
  kConnection,  // a connection was taken and counted as active
  kNone,        // none is waiting
  kBusy,        // another thread is accepting
  kStop,        // accepting is not allowed now, or accept failed: the thread parks
};
Taken TakeWaiting(ThreadParams& taken);
bool WatchListening();

class ConnectionThreads {
 public:
  // Hands params to a parked thread. false: none is parked, params are left to the caller.
  bool HandToParked(ThreadParams* params) {
    Slot* slot = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parked_.empty()) return false;
      slot = parked_.back();
      parked_.pop_back();
    }
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->params = params;
    }
    // Notified after the lock is released, so the woken thread does not wait for it. Slots are
    // never freed, so the slot is still there even if its thread has served, parked and ended
    // since.
    slot->wake.notify_one();
    return true;
  }

  // Serves first and every connection handed over later; returns when the thread has been
  // parked for kParkTime without one.
  void Run(ThreadParams* first) {
    Slot* slot = TakeSlot();
    for (ThreadParams* next = first; next != nullptr; next = Park(*slot)) {
      ClientExecute(next);
      // Under load the next connection is already waiting: taking it here spares the hand-over
      // from the main loop and the wake-up of a parked thread.
      int busyTries = 0;
      for (;;) {
        ThreadParams taken;
        Taken result = TakeWaiting(taken);
        if (result == Taken::kConnection) {
          ServeConnection(taken);
        } else if (result == Taken::kBusy && ++busyTries < 64) {
          // The other thread is done within microseconds, and more may be waiting.
          CpuRelax();
        } else if (result == Taken::kStop || !WatchListening()) {
          break;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(slot);
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable wake;
    ThreadParams* params = nullptr;  // the connection handed over, guarded by mutex
  };

  Slot* TakeSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) {
#ifdef JEV_TEST_SEAMS
      ++made_;
#endif
      return new Slot;
    }
    Slot* slot = spare_.back();
    spare_.pop_back();
    return slot;
  }

  // Parks the calling thread; the connection handed to it, or null after kParkTime.
  ThreadParams* Park(Slot& slot) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      parked_.push_back(&slot);
    }
    auto handed = [&slot] { return slot.params != nullptr; };
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (!slot.wake.wait_for(lock, kParkTime, handed)) {
      lock.unlock();
#ifdef JEV_TEST_SEAMS
      if (void (*hook)() = nextParkExpiry.exchange(nullptr)) hook();
#endif
      {
        std::lock_guard<std::mutex> parkedLock(mutex_);
        auto it = std::find(parked_.begin(), parked_.end(), &slot);
        if (it != parked_.end()) {
          parked_.erase(it);
          return nullptr;
        }
      }
      // The listener took this slot just now; its connection is on the way.
      lock.lock();
      slot.wake.wait(lock, handed);
    }
    return std::exchange(slot.params, nullptr);
  }

#ifdef JEV_TEST_SEAMS
 public:
  ConnectionSlots Read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {made_, static_cast<int>(parked_.size()), static_cast<int>(spare_.size())};
  }

 private:
  int made_ = 0;  // guarded by mutex_
#endif
  std::mutex mutex_;
  std::vector<Slot*> parked_;  // slots of the threads waiting for a connection, the latest last
  std::vector<Slot*> spare_;   // slots of threads that have ended, for new threads
};

// Never destroyed: parked threads still wait on it while the process ends.
ConnectionThreads& Threads() {
  static ConnectionThreads* threads = new ConnectionThreads;
  return *threads;
}

// The listening sockets as offered by the main loop. Threads accept from them only under a shared
// lock and while allowed; the main loop withdraws them under the exclusive lock before it closes
// or replaces a socket or carries out a process-control request.
struct ListeningSocket {
  std::shared_mutex mutex;
  std::atomic<bool> allowed{false};
  // One thread accepts at a time; the others do not queue up on the socket's own lock in the
  // kernel.
  std::atomic<bool> busy{false};
  // The threads watching the socket for the next connection now, at most kWatchers.
  std::atomic<int> watched{0};
  // Connections the threads have taken off the sockets' queues, admitted or not.
  std::atomic<unsigned long long> dequeued{0};
  std::vector<int> fds;  // guarded by mutex
  // The socket the next accept tries first, so that no socket's queue waits behind another's.
  std::atomic<size_t> next{0};
  // Readable while the main loop withdraws the socket: ends the watcher's wait.
  int withdrawFd = -1;
  // Changed with fds, so that the watchers make their epoll sets again. Guarded by mutex.
  unsigned long long generation = 0;
};

ListeningSocket& Listening() {
  static ListeningSocket* listening = new ListeningSocket;
  return *listening;
}

bool ProcessRequestRaised() {
  return JEVFlags.terminate.load() != 0 || JEVFlags.reload.load() != 0 ||
         JEVFlags.upgrade.load() != 0;
}

// Takes the next waiting connection that passes the filter and counts it as active. Failures of
// accept are left to the main loop, which reports those that concern the listening socket.
Taken TakeWaiting(ThreadParams& taken) {
  ListeningSocket& listening = Listening();
  for (;;) {
    if (!listening.allowed.load(std::memory_order_acquire) || ProcessRequestRaised()) {
      return Taken::kStop;
    }
    if (listening.busy.exchange(true, std::memory_order_acquire)) return Taken::kBusy;
    int result = -1;
    int err = 0;
    {
      std::shared_lock<std::shared_mutex> lock(listening.mutex);
      const size_t count = listening.fds.size();
      const size_t first = count > 0 ? listening.next.fetch_add(1) % count : 0;
      for (size_t i = 0; i < count && listening.allowed.load(std::memory_order_relaxed); ++i) {
        result = AcceptConnection(listening.fds[(first + i) % count], taken, err);
        // Counted before the lock is released, so a drain that follows a withdrawal sees it.
        if (result > 0) CountConnectionStarted();
        if (result >= 0) listening.dequeued.fetch_add(1, std::memory_order_relaxed);
        // The next socket is tried only when this one's queue is empty.
        if (result >= 0 || (err != EAGAIN && err != EWOULDBLOCK)) break;
      }
    }
    listening.busy.store(false, std::memory_order_release);
    if (result > 0) return Taken::kConnection;
    if (result < 0) return err == EAGAIN || err == EWOULDBLOCK ? Taken::kNone : Taken::kStop;
  }
}

// How many threads may watch the listening socket at a time. With one, a connection that
// arrives while the watcher is serving waits for another thread to finish its own or for the
// main loop's hand-over, which costs a wake-up of a parked thread. A new connection wakes only
// one watcher. Three keep 16 busy clients served by four to seven threads at the least CPU per
// request; more serve more requests a second but wake more threads.
constexpr int kWatchers = 3;

// A watching thread's epoll set: the eventfd of a withdrawal, which wakes every watcher, and the
// listening sockets, whose new connections wake one. Made again when the sockets change.
struct WatchSet {
  // false: no set could be made.
  bool Follow(const ListeningSocket& listening) {
    if (fd.Get() >= 0 && generation == listening.generation) return true;
    fd.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (fd.Get() < 0) return false;
    epoll_event withdrawal{};
    withdrawal.events = EPOLLIN;
    withdrawal.data.fd = listening.withdrawFd;
    bool made = epoll_ctl(fd.Get(), EPOLL_CTL_ADD, listening.withdrawFd, &withdrawal) == 0;
    for (int sock : listening.fds) {
      epoll_event arrival{};
      arrival.events = EPOLLIN | EPOLLEXCLUSIVE;
      arrival.data.fd = sock;
      made = made && epoll_ctl(fd.Get(), EPOLL_CTL_ADD, sock, &arrival) == 0;
    }
    if (!made) {
      fd.Reset();
      return false;
    }
    generation = listening.generation;
    return true;
  }
  UniqueFd fd;
  unsigned long long generation = 0;
};

// Waits on the listening socket until a connection may be waiting, unless kWatchers threads are
// watching it. true: try to take one; false: park. The wait is woken by a new connection, by
// the main loop withdrawing the socket, or (but for the first watcher) by the end of a rest.
bool WatchListening() {
  ListeningSocket& listening = Listening();
  const int ahead = listening.watched.fetch_add(1, std::memory_order_acquire);
  if (ahead >= kWatchers) {
    listening.watched.fetch_sub(1, std::memory_order_release);
    return false;
  }
  // The first watcher waits as long as it takes; the others, there for a busy agent, give up
  // after a rest of kParkTime and park, so that an idle agent keeps one watching thread.
  const int waitMs =
      ahead == 0 ? -1 : static_cast<int>(std::chrono::milliseconds(kParkTime).count());
  thread_local WatchSet set;
  bool ready = false;
  {
    std::shared_lock<std::shared_mutex> lock(listening.mutex);
    // Without the eventfd a withdrawal could not end the wait: the thread parks instead.
    if (listening.allowed.load(std::memory_order_acquire) && !ProcessRequestRaised() &&
        listening.withdrawFd >= 0 && !listening.fds.empty() && set.Follow(listening)) {
      epoll_event events[4];
      int n = epoll_wait(set.fd.Get(), events, 4, waitMs);
      bool arrived = false;
      bool withdrawn = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == listening.withdrawFd) {
          withdrawn = true;
        } else {
          arrived = true;
        }
      }
      ready = (n > 0 && !withdrawn && arrived) || (n < 0 && errno == EINTR);
    }
  }
  listening.watched.fetch_sub(1, std::memory_order_release);
  return ready;
}

void* ConnectionThread(void* params) {
  Threads().Run(static_cast<ThreadParams*>(params));
  // The load that made this thread has passed: the free pages of every arena go back to the
  // system (the read buffers of the file commands leave hundreds of KiB behind).
  malloc_trim(0);
  return nullptr;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// Parked connection threads are still alive when the process ends; ThreadSanitizer would then
// sleep a second before every exit (its atexit_sleep_ms), which delays QUIT, ReloadApp and the
// tests that wait for them.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

// glibc gives every thread that allocates while the others hold their arenas an arena of its
// own, up to eight per core, and keeps each arena's freed top (a 256 KiB read buffer and more)
// after its thread has ended. A few arenas serve 64 concurrent connections as fast: each thread
// keeps its small blocks in its own cache, and the large buffers are rare.
constexpr int kAllocatorArenas = 4;

void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, kAllocatorArenas); }

void* ClientExecute(void* arg) {
  ThreadParams params;
  {
    std::unique_ptr<ThreadParams> owned(static_cast<ThreadParams*>(arg));
    params = *owned;
  }
  ServeConnection(params);
  return nullptr;
}

namespace {

// Serves a connection already counted as started, to its end.
void ServeConnection(const ThreadParams& params) {
  UpgradeRec upgrade;
  Serve(params, upgrade);

  shutdown(params.sock, SHUT_RDWR);
  close(params.sock);
  showmessage("Session closed, wait for next ..\n", LOCAL, MsgInfo, 0);
  if (upgrade.active) AbandonUpgrade(upgrade);
  // The count drops last: the main loop waits for it before it ends or replaces the process,
  // so a reply (to QUIT or ReloadApp above all) has left by then.
  CountConnectionEnded();
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (JEVFlags.upgradeScript.Length() > 0) JEVFlags.upgrade = 1;
  }
}

}  // namespace

int AcceptConnection(int listenFd, ThreadParams& admitted, int& err) {
  sockaddr_storage peerAddr{};
  socklen_t len = sizeof peerAddr;
  int sock = accept4(listenFd, reinterpret_cast<sockaddr*>(&peerAddr), &len, SOCK_CLOEXEC);
  if (sock < 0) {
    err = errno;
    return -1;
  }
  const IpAddress peer = IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&peerAddr), len);
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (!PeerPassesFilter(settings->filteractive, settings->effectiveFilter, peer)) {
    CountConnectionRefused();
    showmessage("TCP connection rejected\n", peer, MsgBad, 0);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return 0;
  }
  showmessage("TCP connection accepted\n", peer, MsgOk, 0);
  admitted.sock = sock;
  admitted.peer = peer;
  return 1;
}

void OfferListeningSockets(const std::vector<int>& fds) {
  ListeningSocket& listening = Listening();
  std::unique_lock<std::shared_mutex> lock(listening.mutex);
  if (listening.withdrawFd < 0) listening.withdrawFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listening.fds = fds;
  ++listening.generation;
  listening.allowed.store(true, std::memory_order_release);
}

void WithdrawListeningSocket() {
  ListeningSocket& listening = Listening();
  listening.allowed.store(false, std::memory_order_release);
  // Wakes the watching thread, so that it releases its shared lock.
  eventfd_write(listening.withdrawFd, 1);
  std::unique_lock<std::shared_mutex> lock(listening.mutex);
  listening.fds.clear();
  ++listening.generation;
  eventfd_t ignored = 0;
  eventfd_read(listening.withdrawFd, &ignored);
}

bool ListeningSocketWatched() { return Listening().watched.load(std::memory_order_acquire) > 0; }

unsigned long long ConnectionsDequeued() {
  return Listening().dequeued.load(std::memory_order_relaxed);
}

int StartConnection(int sock, const IpAddress& peer) {
  auto params = std::make_unique<ThreadParams>();
  params->sock = sock;
  params->peer = peer;
  // Counted before the hand-over, so a drain in the main loop's next turn waits for this
  // connection even if its thread has not started yet.
  CountConnectionStarted();

#ifdef JEV_TEST_SEAMS
  const int failWith = failNextThread.exchange(0);
#else
  constexpr int failWith = 0;
#endif
  if (failWith == 0 && Threads().HandToParked(params.get())) {
    params.release();
    return 1;
  }

  int rc = failWith;
  if (rc == 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, ConnectionThread, params.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    String reason = GetErrorStr(rc);
    reason.SetZero();
    showmessage("Cannot start connection thread: %s\n", peer, MsgBad, 1, reason.Data());
    shutdown(sock, SHUT_RDWR);
    close(sock);
    CountConnectionEnded();
    return 0;
  }
  params.release();
  return 1;
}

#ifdef JEV_TEST_SEAMS
void FailNextConnectionThread(int err) { failNextThread.store(err); }

void OnNextParkExpiry(void (*hook)()) { nextParkExpiry.store(hook); }

ConnectionSlots ReadConnectionSlots() { return Threads().Read(); }
#endif
