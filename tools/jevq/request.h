// One request to one agent with an outcome that names its cause, the host lists of a fan-out,
// time-outs with units, and the fan-out itself: many agents, a bounded number at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/dzstring.h"
#include "protocol/client.h"

// An agent's address: a host name or address literal and a port.
struct AgentAddress {
  std::string host;
  int port = 1055;
  // "host:port", an IPv6 literal in brackets.
  std::string Text() const;
};

// Reads one HOST[:PORT] ("[v6]:PORT" for an IPv6 literal with a port; a bare literal with
// several colons is a host without port). 1 with address (port defaultPort when none is
// given); 0 with err.
int ParseAgentAddress(const std::string& text, int defaultPort, AgentAddress& address,
                      std::string& err);
// A comma-separated list of HOST[:PORT]. 1 with addresses appended; 0 with err.
int ParseHostList(const std::string& list, int defaultPort, std::vector<AgentAddress>& addresses,
                  std::string& err);
// A file with one HOST[:PORT] per line; blank lines and lines starting with # are skipped.
// 1 with addresses appended; 0 with err naming the file and line.
int ReadHostsFile(const std::string& path, int defaultPort, std::vector<AgentAddress>& addresses,
                  std::string& err);

// A time-out: a number with the unit ms, s or m, or a bare number in bareUnitMs units.
// 1 with ms in [minMs, maxMs]; 0 otherwise.
int ParseDuration(const std::string& text, long long bareUnitMs, long long minMs, long long maxMs,
                  long long& ms);
// ms as "10 s", "2 m" or "500 ms", whichever is exact.
std::string DurationText(long long ms);

enum class Outcome {
  kReply,     // a jev reply arrived
  kRefused,   // the connection could not be made (refused, unreachable, unknown name)
  kTimedOut,  // the time-out passed
  kClosed,    // the agent closed the connection without a reply
  kNotJev,    // bytes arrived that are no jev reply
  kFailed,    // the request could not be built or sent
};

struct RequestResult {
  AgentAddress address;
  Outcome outcome = Outcome::kFailed;
  ClientReply reply;
  std::string detail;  // the system's reason, for kRefused and kFailed
  long long elapsedUs = 0;
};

// One request: connects, sends requestText under password and reads the reply, all within
// timeoutMs. Twofish_initialise() has run before.
RequestResult SendOneRequest(const AgentAddress& address, const String& password,
                             const String& requestText, int timeoutMs);

// The error line of a result that brought no reply, naming the cause:
// "127.0.0.1:23999: connection refused", "no reply from 127.0.0.1:1055 within 10 s (-t)", ...
std::string OutcomeText(const RequestResult& result, int timeoutMs);

// jevq's exit status for a result: 0 result 200, 1 another result, 3 closed without a reply,
// 4 no connection, a time-out or no jev reply.
int ExitStatusOf(const RequestResult& result);

// Sends requestText to every address, at most parallel at a time, each with its own time-out,
// and returns the results in the order of addresses. done, when given, is called after each
// result (from the worker threads, one call at a time) with the number finished so far.
std::vector<RequestResult> FanOut(const std::vector<AgentAddress>& addresses,
                                  const String& password, const String& requestText, int timeoutMs,
                                  int parallel,
                                  const std::function<void(const RequestResult&, size_t)>& done);

// Runs work(i) for i in [0, count), at most parallel at a time, on threads of its own.
void ForEachInParallel(size_t count, int parallel, const std::function<void(size_t)>& work);
