#include "jevq/request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "jevq/check_text.h"
#include "jevq/target.h"

namespace {

long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string AgentAddress::Text() const { return TargetText(host, port); }

int ParseAgentAddress(const std::string& text, int defaultPort, AgentAddress& address,
                      std::string& err) {
  err.clear();
  std::string t = Trimmed(text);
  address = AgentAddress{};
  address.port = defaultPort;
  if (t.empty()) {
    err = "empty host";
    return 0;
  }
  return ParseTarget(t, defaultPort, false, address.host, address.port, err);
}

int ParseHostList(const std::string& list, int defaultPort, std::vector<AgentAddress>& addresses,
                  std::string& err) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    AgentAddress a;
    if (!ParseAgentAddress(list.substr(start, comma - start), defaultPort, a, err)) return 0;
    addresses.push_back(a);
    if (comma == std::string::npos) return 1;
    start = comma + 1;
  }
}

int ReadHostsFile(const std::string& path, int defaultPort, std::vector<AgentAddress>& addresses,
                  std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read the hosts file '" + path + "'";
    return 0;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string t = Trimmed(line);
    if (!t.empty() && t.back() == '\r') t = Trimmed(t.substr(0, t.size() - 1));
    if (t.empty() || t[0] == '#') continue;
    AgentAddress a;
    if (!ParseAgentAddress(t, defaultPort, a, err)) {
      err = path + ":" + std::to_string(number) + ": " + err;
      return 0;
    }
    addresses.push_back(a);
  }
  return 1;
}

int ParseDuration(const std::string& text, long long bareUnitMs, long long minMs, long long maxMs,
                  long long& ms) {
  size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || text.empty()) return 0;
  std::string number = text.substr(0, digits);
  std::string unit = digits == std::string::npos ? "" : text.substr(digits);
  long long factor = bareUnitMs;
  if (unit == "ms") {
    factor = 1;
  } else if (unit == "s") {
    factor = 1000;
  } else if (unit == "m") {
    factor = 60000;
  } else if (!unit.empty()) {
    return 0;
  }
  if (number.size() > 12) return 0;
  long long v = std::strtoll(number.c_str(), nullptr, 10) * factor;
  if (v < minMs || v > maxMs) return 0;
  ms = v;
  return 1;
}

std::string DurationText(long long ms) {
  if (ms % 60000 == 0 && ms >= 120000) return std::to_string(ms / 60000) + " m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

RequestResult SendOneRequest(const AgentAddress& address, const String& password,
                             const String& requestText, int timeoutMs) {
  RequestResult r;
  r.address = address;
  long long start = NowUs();
  String sessionKey = RandomSessionKey();
  String packet;
  String err;
  ClientConnection connection;
  if (!BuildRequestPacket(password, sessionKey, requestText, packet, err)) {
    r.outcome = Outcome::kFailed;
  } else if (!connection.Connect(address.host.c_str(), address.port, timeoutMs, err)) {
    r.outcome = err == "Cannot connect: Timeout" ? Outcome::kTimedOut : Outcome::kRefused;
  } else {
    int sent = connection.SendAll(packet, err);
    String replyPacket;
    ExchangeStatus status = ExchangeStatus::kClosedWithoutReply;
    if (sent < 0) status = ExchangeStatus::kFailed;
    if (sent > 0) status = connection.ReadReply(replyPacket, err);
    if (status == ExchangeStatus::kClosedWithoutReply) {
      r.outcome = Outcome::kClosed;
    } else if (status == ExchangeStatus::kFailed) {
      bool timedOut = EndsWith(ToStdString(err), "timed out");
      bool badLength = ToStdString(err) == "Invalid reply length";
      r.outcome = timedOut ? Outcome::kTimedOut : (badLength ? Outcome::kNotJev : Outcome::kFailed);
    } else if (!ParseReplyPacket(replyPacket, sessionKey, r.reply, err)) {
      r.outcome = Outcome::kNotJev;
    } else {
      std::string code = ToStdString(r.reply.code);
      bool isCode = code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos;
      r.outcome = isCode ? Outcome::kReply : Outcome::kNotJev;
    }
  }
  r.detail = ToStdString(err);
  r.elapsedUs = NowUs() - start;
  return r;
}

std::string OutcomeText(const RequestResult& r, int timeoutMs) {
  std::string agent = r.address.Text();
  std::string reason = r.detail;
  const std::string kConnect = "Cannot connect: ";
  if (reason.starts_with(kConnect)) reason = reason.substr(kConnect.size());
  if (!reason.empty()) reason[0] = LoCase(reason[0]);
  switch (r.outcome) {
    case Outcome::kReply:
      return "";
    case Outcome::kRefused:
      return agent + ": " + (reason.empty() ? "cannot connect" : reason);
    case Outcome::kTimedOut:
      return "no reply from " + agent + " within " + DurationText(timeoutMs) + " (-t)";
    case Outcome::kClosed:
      return agent +
             " closed the connection without a reply: a wrong password, an address the agent's "
             "filter refuses, or a request the agent rejects; the agent's bad-connections log "
             "(with logfails=1) says which";
    case Outcome::kNotJev:
      return agent + ": the answer is no jev reply: not a jev agent?";
    case Outcome::kFailed:
      break;
  }
  return agent + ": " + (reason.empty() ? "exchange failed" : reason);
}

int ExitStatusOf(const RequestResult& r) {
  switch (r.outcome) {
    case Outcome::kReply:
      return r.reply.code == "200" ? 0 : 1;
    case Outcome::kClosed:
      return 3;
    default:
      return 4;
  }
}

void ForEachInParallel(size_t count, int parallel, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  size_t threads = std::min(count, static_cast<size_t>(parallel < 1 ? 1 : parallel));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

std::vector<RequestResult> FanOut(const std::vector<AgentAddress>& addresses,
                                  const String& password, const String& requestText, int timeoutMs,
                                  int parallel,
                                  const std::function<void(const RequestResult&, size_t)>& done) {
  std::vector<RequestResult> results(addresses.size());
  std::mutex doneMutex;
  size_t finished = 0;  // guarded by doneMutex
  ForEachInParallel(addresses.size(), parallel, [&](size_t i) {
    results[i] = SendOneRequest(addresses[i], password, requestText, timeoutMs);
    std::lock_guard<std::mutex> lock(doneMutex);
    ++finished;
    if (done) done(results[i], finished);
  });
  return results;
}
