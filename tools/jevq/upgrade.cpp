// jevq upgrade: UpgradeCode with the file's size, then the file and its enciphered digest on the
// same connection, then GetInfo until the agent answers from its new process.
#include "jevq/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/handles.h"
#include "jevq/exit_status.h"
#include "protocol/client.h"

namespace {

constexpr long long kMinSize = 101;
constexpr long long kMaxSize = 0x9FFFFF;
constexpr int kDefaultWaitMs = 60000;
// The transfer is sent in pieces, each within the time-out, so -t bounds a stall, not the
// whole transfer over a slow link.
constexpr int kPieceSize = 64 * 1024;
// While waiting for the new process: the pause between two GetInfo requests and the longest
// each may take.
constexpr int kPollPauseMs = 20;
constexpr int kPollTimeoutMs = 2000;

int UpgradeUsage(const char* what, const std::string& arg) {
  std::fprintf(stderr, "jevq upgrade: %s%s%s\nTry 'jevq --help'.\n", what, arg.empty() ? "" : ": ",
               arg.c_str());
  return kExitUsage;
}

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The whole file at path when it is a regular file of an acceptable size: 1, or 0 with a
// message printed.
int ReadExecutable(const std::string& path, String& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "jevq upgrade: cannot read '%s'\n", path.c_str());
    return 0;
  }
  if (st.st_size < kMinSize || st.st_size > kMaxSize) {
    std::fprintf(stderr, "jevq upgrade: '%s' has %lld bytes; an agent takes %lld to %lld\n",
                 path.c_str(), static_cast<long long>(st.st_size), kMinSize, kMaxSize);
    return 0;
  }
  bytes.SetLength(static_cast<int>(st.st_size));
  int got = 0;
  while (got < bytes.Length()) {
    ssize_t n = ::read(fd.Get(), bytes.Data() + got, static_cast<size_t>(bytes.Length() - got));
    if (n <= 0) {
      std::fprintf(stderr, "jevq upgrade: cannot read '%s'\n", path.c_str());
      return 0;
    }
    got += static_cast<int>(n);
  }
  return 1;
}

// Prints why an exchange ended without a reply and returns the exit status for it.
int ExchangeFailure(ExchangeStatus status, const String& err) {
  if (status == ExchangeStatus::kClosedWithoutReply) {
    std::fprintf(stderr,
                 "jevq upgrade: the agent closed the connection without a reply (wrong password "
                 "or invalid request)\n");
    return kExitNoReply;
  }
  String text = err;
  text.SetZero();
  std::fprintf(stderr, "jevq upgrade: %s\n", text.Length() ? text.Data() : "exchange failed");
  return kExitNoConnection;
}

void PrintReply(const ClientReply& reply) {
  String shown = reply.code;
  if (reply.body.Length() > 0) shown += String("\n") + reply.body;
  while (shown.Length() > 0 && shown[shown.Length()] == '\n') shown.SetLength(shown.Length() - 1);
  if (shown.Length() > 0) std::fwrite(shown.Data(), 1, static_cast<size_t>(shown.Length()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ExchangeStatus AskInfo(const UpgradeTarget& target, int timeoutMs, ClientReply& reply,
                       String& err) {
  return ExchangeRequest(target.host.c_str(), target.port, target.password, "GetInfo\n\r",
                         timeoutMs, reply, err);
}

// The OpenedConnections count of a GetInfo reply; -1 when there is none.
long long OpenedConnections(const ClientReply& reply) {
  String key = "\nOpenedConnections=";
  String text = String("\n") + reply.body;
  int at = text.Pos(key);
  if (at == 0) return -1;
  String value = text.Copy(at + key.Length(), text.Length()).GetWord(1, '\n');
  value.Trim();
  long long n = -1;
  std::from_chars(value.Data(), value.Data() + value.Length(), n);
  return n;
}

// Sends bytes in pieces, each within timeoutMs. 1 sent; else the exchange status of the failure.
int SendInPieces(ClientConnection& connection, const String& bytes, int timeoutMs,
                 ExchangeStatus& status, String& err) {
  for (int pos = 1; pos <= bytes.Length(); pos += kPieceSize) {
    connection.ExtendDeadline(timeoutMs);
    int sent = connection.SendAll(bytes.Copy(pos, kPieceSize), err);
    if (sent <= 0) {
      status = sent == 0 ? ExchangeStatus::kClosedWithoutReply : ExchangeStatus::kFailed;
      return 0;
    }
  }
  return 1;
}

// After a transfer that the agent accepted: GetInfo until the agent answers from its new
// process. The old process stops answering before the new one starts, so an answer after a
// failed attempt is the new process; an answer that counts fewer connections than the old
// process had counted by the upgrade is one too (each process counts from 0), which covers a
// restart quicker than the pause between two attempts. opened: the old process's count before
// the upgrade connection, -1 when unknown.
int WaitForNewProcess(const UpgradeTarget& target, long long opened, int waitMs) {
  long long start = SteadyMs();
  bool stopped = false;
  for (;;) {
    ClientReply reply;
    String err;
    ExchangeStatus status = AskInfo(target, kPollTimeoutMs, reply, err);
    long long count = status == ExchangeStatus::kReplyReceived ? OpenedConnections(reply) : -1;
    if (status != ExchangeStatus::kReplyReceived) {
      stopped = true;
    } else if (stopped || (opened >= 0 && count >= 0 && count <= opened + 1)) {
      std::printf("Upgrade done: the agent answers again after %.1f s\n",
                  static_cast<double>(SteadyMs() - start) / 1000.0);
      std::fflush(stdout);
      return kExitOk;
    }
    if (SteadyMs() - start >= waitMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
  }
  if (stopped) {
    std::fprintf(stderr, "jevq upgrade: the agent did not answer again within %d ms\n", waitMs);
    return kExitNoConnection;
  }
  std::fprintf(stderr,
               "jevq upgrade: the agent still answers from its old process after %d ms; see its "
               "log\n",
               waitMs);
  return kExitOtherResult;
}

}  // namespace

int RunUpgrade(const UpgradeTarget& target, const std::vector<std::string>& args) {
  int waitMs = kDefaultWaitMs;
  size_t i = 0;
  if (i < args.size() && args[i] == "--wait") {
    if (i + 1 >= args.size()) return UpgradeUsage("option needs a value", "--wait");
    const std::string& v = args[i + 1];
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), waitMs);
    if (ec != std::errc() || end != v.data() + v.size() || waitMs < 0 || waitMs > 3600000) {
      return UpgradeUsage("invalid wait", v);
    }
    i += 2;
  }
  if (i >= args.size()) return UpgradeUsage("no file given", "");
  if (i + 1 != args.size()) return UpgradeUsage("one file only", args[i + 1]);
  String executable;
  if (!ReadExecutable(args[i], executable)) return kExitUsage;

  ClientReply reply;
  String err;
  long long opened = -1;
  if (AskInfo(target, target.timeoutMs, reply, err) == ExchangeStatus::kReplyReceived) {
    opened = OpenedConnections(reply);
  }

  String sessionKey = RandomSessionKey();
  String packet;
  String request = String("UpgradeCode\n") + std::to_string(executable.Length()).c_str() + "\n\r";
  if (!BuildRequestPacket(target.password, sessionKey, request, packet, err)) {
    return ExchangeFailure(ExchangeStatus::kFailed, err);
  }
  ClientConnection connection;
  if (!connection.Connect(target.host.c_str(), target.port, target.timeoutMs, err)) {
    return ExchangeFailure(ExchangeStatus::kFailed, err);
  }
  ExchangeStatus status = SendRequest(connection, packet, sessionKey, reply, err);
  if (status != ExchangeStatus::kReplyReceived) return ExchangeFailure(status, err);
  if (reply.code != "200") {
    PrintReply(reply);
    return kExitOtherResult;
  }

  String transfer = executable + UpgradeTrailer(executable, sessionKey);
  String sendErr;
  ExchangeStatus sendStatus = ExchangeStatus::kReplyReceived;
  bool sent = SendInPieces(connection, transfer, target.timeoutMs, sendStatus, sendErr);
  // An agent that ends the transfer early (a full disk) has answered before it closed.
  connection.ExtendDeadline(sent ? target.timeoutMs : std::min(target.timeoutMs, 2000));
  status = ReceiveReply(connection, sessionKey, reply, err);
  if (!sent && status != ExchangeStatus::kReplyReceived)
    return ExchangeFailure(sendStatus, sendErr);
  connection.Close();
  if (status != ExchangeStatus::kReplyReceived) return ExchangeFailure(status, err);
  PrintReply(reply);
  if (reply.code != "200") return kExitOtherResult;
  if (waitMs == 0) return kExitOk;
  return WaitForNewProcess(target, opened, waitMs);
}
