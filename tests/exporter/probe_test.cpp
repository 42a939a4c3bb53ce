#include "probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "jevq/state.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

ClientReply MakeReply(const std::string& code, const std::string& body) {
  ClientReply r;
  r.code = FromStd(code);
  r.body = FromStd(body);
  r.text = FromStd(code + "\n" + body + "\r");
  return r;
}

const char kFileReply[] = "  1234\n01012026000000\n01012026000000\n/data/a";

class ProbeTest : public TempDirTest {
 protected:
  Module FileModule(int checks) {
    Module m;
    m.name = "files";
    for (int i = 0; i < checks; ++i) {
      ModuleCheck moduleCheck;
      moduleCheck.name = std::to_string(i).insert(0, 1, 'f');
      std::string err;
      EXPECT_EQ(ParseCheckArguments({"file", "/data/a"}, moduleCheck.options, err), 1) << err;
      m.checks.push_back(moduleCheck);
    }
    return m;
  }
  std::string Probe(const Module& m, const AgentExchange& exchange, ProbeOutcome& outcome,
                    int budgetMs = 5000) {
    ProbeTarget target;
    target.host = "127.0.0.1";
    target.port = 1055;
    target.deadlineMs = SteadyNowMs() + budgetMs;
    target.stateDir = Dir();
    MetricSet out;
    outcome = RunProbe(m, target, exchange, totals, out);
    return Render(out, ExpositionFormat::kText);
  }
  LogTotals totals;
};

TEST_F(ProbeTest, EveryFailureHasAReasonAndOnlyAMissingReplyFailsTheProbe) {
  struct Case {
    const char* name;
    ExchangeStatus status;
    const char* code;
    const char* body;
    const char* want;  // the jev_check_success line
    int probeSuccess;
  };
  const Case kCases[] = {
      {"answered", ExchangeStatus::kReplyReceived, "200", kFileReply,
       "jev_check_success{check=\"f0\"} 1", 1},
      {"dead agent", ExchangeStatus::kFailed, "", "",
       "jev_check_success{check=\"f0\",reason=\"unreachable\"} 0", 0},
      {"wrong password", ExchangeStatus::kClosedWithoutReply, "", "",
       "jev_check_success{check=\"f0\",reason=\"closed_without_reply\"} 0", 0},
      {"switched off", ExchangeStatus::kReplyReceived, "600", "Operation is not allowed",
       "jev_check_success{check=\"f0\",reason=\"disabled_on_agent\"} 0", 1},
      {"no such file", ExchangeStatus::kReplyReceived, "301", "no such file or acess denied",
       "jev_check_success{check=\"f0\",reason=\"not_found\"} 0", 1},
      {"garbage", ExchangeStatus::kReplyReceived, "200", "x",
       "jev_check_success{check=\"f0\",reason=\"malformed_reply\"} 0", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentExchange exchange = [&c](const std::string&, int, const String&, const std::string&,
                                  const Lines&, int, ClientReply& reply, String& err) {
      reply = MakeReply(c.code, c.body);
      if (c.status == ExchangeStatus::kFailed) err = "Connection refused";
      return c.status;
    };
    ProbeOutcome outcome;
    std::string text = Probe(FileModule(1), exchange, outcome);
    EXPECT_NE(text.find(std::string(c.want) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("jev_probe_success " + std::to_string(c.probeSuccess) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("jev_probe_duration_seconds "), std::string::npos);
    bool values =
        text.find("jev_file_size_bytes{check=\"f0\",path=\"/data/a\"} 1234") != std::string::npos;
    EXPECT_EQ(values, std::string(c.want).ends_with(" 1")) << text;
  }
}

TEST_F(ProbeTest, ChecksOfOneProbeRunAtOnce) {
  // Each request waits until all five (four checks and GetInfo) are under way; one at a time,
  // the first would wait until its bound and the count would never reach five.
  std::mutex mutex;
  std::condition_variable cv;
  int inFlight = 0;
  int most = 0;
  AgentExchange exchange = [&](const std::string&, int, const String&, const std::string& command,
                               const Lines&, int, ClientReply& reply, String&) {
    std::unique_lock<std::mutex> lock(mutex);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return most >= 5; });
    --inFlight;
    reply = command == "GetInfo"
                ? MakeReply("200",
                            "AgentVersion=1.28\nActiveConnections=1\nOpenedConnections=9\n"
                            "FailedConnections=0\nHostName=h")
                : MakeReply("200", kFileReply);
    return ExchangeStatus::kReplyReceived;
  };
  Module m = FileModule(4);
  m.info = true;
  ProbeOutcome outcome;
  std::string text = Probe(m, exchange, outcome, 20000);
  EXPECT_EQ(most, 5);
  EXPECT_TRUE(outcome.success);
  EXPECT_NE(text.find("jev_agent_info{agent_version=\"1.28\",host=\"h\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("jev_agent_connections_opened_total 9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("jev_check_success{check=\"f3\"} 1\n"), std::string::npos) << text;
}

TEST_F(ProbeTest, ASilentAgentEndsTheProbeAtItsDeadline) {
  AgentExchange exchange = [](const std::string&, int, const String&, const std::string&,
                              const Lines&, int timeoutMs, ClientReply&, String& err) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    err = "Timeout";
    return ExchangeStatus::kFailed;
  };
  ProbeOutcome outcome;
  auto start = std::chrono::steady_clock::now();
  std::string text = Probe(FileModule(2), exchange, outcome, 300);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(outcome.success);
  EXPECT_NE(text.find("jev_check_success{check=\"f1\",reason=\"timeout\"} 0\n"), std::string::npos)
      << text;
}

TEST_F(ProbeTest, LogTotalsOnlyGrowAndSurviveARestart) {
  std::string err;
  long long total = -1;
  {
    LogTotals first;
    ASSERT_EQ(first.Add(Dir(), "id", 0, total, err), 1) << err;
    EXPECT_EQ(total, 0);
    ASSERT_EQ(first.Add(Dir(), "id", 3, total, err), 1) << err;
    ASSERT_EQ(first.Add(Dir(), "id", -2, total, err), 1) << err;
    EXPECT_EQ(total, 3);
    ASSERT_EQ(first.Add(Dir(), "other", 1, total, err), 1) << err;
    EXPECT_EQ(total, 1);
  }
  LogTotals second;
  ASSERT_EQ(second.Add(Dir(), "id", 2, total, err), 1) << err;
  EXPECT_EQ(total, 5);
}

}  // namespace
