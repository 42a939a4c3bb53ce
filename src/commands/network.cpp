// TEST-TCP, TEST-UDP, ACT-TCPUDPsend and ACT-Syslog: the server checks from this host that a
// service answers and how fast, and has data or a syslog message sent somewhere.
#include "commands/network.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <thread>

#include "commands/files.h"  // RefuseDisabledTest
#include "config/settings.h"
#include "net/iplib.h"
#include "net/probes.h"
#include "net/syslog.h"

namespace {

constexpr int kAnswerSize = 8192;
constexpr int kDefaultTcpTimeoutMs = 120000;
const char kSyslogTag[] = "DZ JEV";

void RefuseDisabledAction(JEVReply& reply) { reply.SetResult("600") += "operation is not allowed"; }
void RefuseParameter(JEVReply& reply) { reply.SetResult("501") += "Wrong parameter"; }

// Parameter n as a decimal number (digits and '-' only; empty is 0). Read as 64 bits, so a
// value beyond int is refused instead of wrapping onto some other number.
bool ReadInt(const CXRequest& parameters, int n, long long low, long long high, int& out) {
  long long value = 0;
  if (!jevDecodeInt64(parameters.GetParam(n, 1), &value)) return false;
  if (value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}
bool ReadInt(const CXRequest& parameters, int n, int& out) {
  return ReadInt(parameters, n, INT_MIN, INT_MAX, out);
}
// A port beyond 65535 would otherwise be cut to 16 bits and reach another service.
bool ReadPort(const CXRequest& parameters, int n, int& out) {
  return ReadInt(parameters, n, 0, 65535, out);
}
// The largest answer to keep: any value above the buffer, and any negative one, means all of it.
bool ReadAnswerLimit(const CXRequest& parameters, int n, int& out) {
  long long value = 0;
  if (!jevDecodeInt64(parameters.GetParam(n, 1), &value)) return false;
  out = value < 0 || value > kAnswerSize ? kAnswerSize : static_cast<int>(value);
  return true;
}

// A data parameter: untrimmed, with the line-break escapes decoded. The end-of-transmission CR
// after the request's last LF belongs to no parameter: a value the request leaves out is empty,
// not that CR.
String ReadData(const CXRequest& parameters, int n) {
  String raw = parameters.GetParam(n, 0);
  const bool lastLine = n > parameters.GetParamsCount();  // no LF ends it
  if (lastLine && raw.Length() > 0 && raw[raw.Length()] == '\r') raw.Delete(raw.Length(), 1);
  return jevDecodeStrings(raw);
}

String ReadHost(const CXRequest& parameters, int n) {
  String host = parameters.GetParam(n, 1);
  host.SetZero();
  return host;
}

// Milliseconds from before to after, truncated: whole seconds and whole microseconds apart.
int ElapsedMs(const timespec& before, const timespec& after) {
  long long micros = after.tv_nsec / 1000 - before.tv_nsec / 1000;
  return static_cast<int>((after.tv_sec - before.tv_sec) * 1000 + micros / 1000);
}

// Runs exchange(answer buffer, err) up to attempts times, until one returns more than 0, and
// replies for the last one: "200", its time and the answer kept (nothing when answerLimit is
// 0, since the exchange then reports no byte count), or "301", the error text and the result.
// The time comes from a steady clock, so that a change of the system time during the wait
// does not show as the service's answer time.
template <typename Exchange>
void RunProbe(int attempts, int answerLimit, Exchange exchange, JEVReply& reply) {
  auto answer = std::make_unique<char[]>(kAnswerSize);
  String err;
  int result = 0, elapsedMs = 0;
  for (; attempts > 0; --attempts) {
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    result = exchange(answer.get(), err);
    clock_gettime(CLOCK_MONOTONIC, &after);
    elapsedMs = ElapsedMs(before, after);
    if (result > 0) break;
  }
  if (result <= 0) {
    reply.SetResult("301");
    reply.AddStringParam(err, 0);
    reply.AddIntParam(result);
    return;
  }
  String kept;
  if (answerLimit > 0) kept.CopyData(answer.get(), result);
  reply.SetResult("200");
  reply.AddIntParam(elapsedMs);
  reply.AddStringParam(kept, 1);
}

}  // namespace

void ProcessTest_TCP(const CXRequest& parameters, JEVReply& reply) {
  if (!CurrentSettings()->tcp) {
    RefuseDisabledTest(reply);
    return;
  }
  String host = ReadHost(parameters, 1);
  String data = ReadData(parameters, 4);
  int port = 0, timeoutMs = 0, answerLimit = 0;
  if (!ReadPort(parameters, 2, port) || !ReadInt(parameters, 3, timeoutMs) ||
      !ReadAnswerLimit(parameters, 5, answerLimit)) {
    RefuseParameter(reply);
    return;
  }
  if (timeoutMs == 0) timeoutMs = kDefaultTcpTimeoutMs;

  RunProbe(
      1, answerLimit,
      [&](char* answer, String& err) {
        return SendReceiveTCPPacket(host.Data(), port, timeoutMs, data.Data(), answer,
                                    data.Length(), answerLimit, err);
      },
      reply);
}

void ProcessTest_UDP(const CXRequest& parameters, JEVReply& reply) {
  if (!CurrentSettings()->udp) {
    RefuseDisabledTest(reply);
    return;
  }
  String host = ReadHost(parameters, 1);
  String data = ReadData(parameters, 5);
  int port = 0, timeoutMs = 0, attempts = 0, answerLimit = 0;
  // No attempt at all would leave no outcome to report: 0 and negative counts are refused.
  if (!ReadPort(parameters, 2, port) || !ReadInt(parameters, 3, timeoutMs) ||
      !ReadInt(parameters, 4, 1, INT_MAX, attempts) ||
      !ReadAnswerLimit(parameters, 6, answerLimit) || data.Length() == 0) {
    RefuseParameter(reply);
    return;
  }
  int timeoutSec = timeoutMs / 1000;
  if (timeoutSec == 0) timeoutSec = 1;

  RunProbe(
      attempts, answerLimit,
      [&](char* answer, String& err) {
        return SendReceiveUDPPacket(host.Data(), port, timeoutSec, data.Data(), answer,
                                    data.Length(), answerLimit, err);
      },
      reply);
}

void ProcessAct_TCPSend(const CXRequest& parameters, JEVReply& reply) {
  if (!CurrentSettings()->tcpudpaction) {
    RefuseDisabledAction(reply);
    return;
  }
  String host = ReadHost(parameters, 1);
  String data = ReadData(parameters, 4);
  String followUp = ReadData(parameters, 6);
  bool tcp = parameters.GetParam(3, 1) == "0";
  int port = 0, pauseSec = 0;
  if (host.Length() == 0 || data.Length() == 0 || !ReadPort(parameters, 2, port) ||
      !ReadInt(parameters, 5, pauseSec)) {
    RefuseParameter(reply);
    return;
  }

  TSyncSocket sock(tcp ? 1 : 2);
  if (sock.Connect(host.Data(), port, 0) != kSockOk || sock.SendString(data, 0) <= 0) {
    reply.SetResult("301") += sock.lastError;
    return;
  }
  if (followUp.Length() > 0) {
    if (pauseSec > 0) std::this_thread::sleep_for(std::chrono::seconds(pauseSec));
    sock.SendString(followUp, 0);
  }
  reply.SetResult("200") += "Data has been sent";
}

void ProcessAct_Syslog(const CXRequest& parameters, JEVReply& reply) {
  if (!CurrentSettings()->syslogaction) {
    RefuseDisabledAction(reply);
    return;
  }
  String host = ReadHost(parameters, 1);
  String message = ReadData(parameters, 5);
  message.SetZero();
  int port = 0, facility = 0, severity = 0;
  if (host.Length() == 0 || !ReadPort(parameters, 2, port) || !ReadInt(parameters, 3, facility) ||
      !ReadInt(parameters, 4, 0, 7, severity)) {
    RefuseParameter(reply);
    return;
  }

  String err;
  if (SendToSysLog(host.Data(), port, facility, severity, kSyslogTag, message.Data(), err) <= 0) {
    reply.SetResult("301") += err;
    return;
  }
  reply.SetResult("200") += "Syslog: Data to ";
  reply += host;
  reply += " has been sent";
}
