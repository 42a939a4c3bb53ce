// jevq check without a network: command lines, the requests they make, and how recorded agent
// replies turn into the plugin line and exit status, the log bookmark across runs included.
#include "jevq/check.h"

#include <ctime>
#include <deque>

#include "jevq/state.h"
#include "support/temp_dir.h"

namespace {

struct Sent {
  std::string command;
  std::vector<std::string> params;
};

struct Answer {
  ExchangeStatus status;
  std::string code;
  std::string body;
  std::string err;
};

Answer Ok(const std::string& body) { return {ExchangeStatus::kReplyReceived, "200", body, ""}; }

// The log test's look at the first line of the file, which matches every line.
const char kHeadExpression[] = "\"j\" or not \"j\"";

// Plays recorded replies in order and records what the check sent. The log test's look at the
// first line is answered apart, from head, and counted in probes.
class FakeAgent {
 public:
  void Queue(const Answer& a) { answers.push_back(a); }
  CheckExchange Exchange() {
    return [this](const std::string& command, const std::vector<std::string>& params, int,
                  ClientReply& reply, String& err) {
      if (command == "TEST-TextLog" && params.size() > 1 && params[1] == kHeadExpression) {
        EXPECT_EQ(params, (std::vector<std::string>{params[0], kHeadExpression, "0", "-1", "0", "1",
                                                    "0", "0", "0"}));
        ++probes;
        if (missing) {
          reply.code = FromStd("301");
          reply.body = FromStd("File does not exist\n");
          return ExchangeStatus::kReplyReceived;
        }
        reply.code = FromStd("200");
        reply.body = FromStd((head.empty() ? "0\n" : "1\n") + head + "\n0\n0\n0\n0\n0\n");
        return ExchangeStatus::kReplyReceived;
      }
      sent.push_back({command, params});
      if (answers.empty()) {
        err = "no reply queued";
        return ExchangeStatus::kFailed;
      }
      Answer a = answers.front();
      answers.pop_front();
      reply.code = FromStd(a.code);
      reply.body = FromStd(a.body);
      err = FromStd(a.err);
      return a.status;
    };
  }
  std::deque<Answer> answers;
  std::vector<Sent> sent;
  std::string head = "first line";
  bool missing = false;  // the log file does not exist
  int probes = 0;
};

class CheckTest : public TempDirTest {
 protected:
  CheckOptions Parse(std::vector<std::string> args) {
    args.push_back("--state-dir");
    args.push_back(PathOf("state"));
    CheckOptions opt;
    std::string err;
    EXPECT_EQ(ParseCheckArguments(args, opt, err), 1) << err;
    return opt;
  }
  // Runs the check against the queued replies; the output line.
  std::string Run(const std::vector<std::string>& args, PluginState* state = nullptr) {
    CheckOptions opt = Parse(args);
    PluginResult r = RunCheckWith(opt, agent.Exchange(), SteadyNowMs() + 5000, kNow);
    if (state != nullptr) *state = r.state;
    return FormatResult(opt, r);
  }

  static constexpr long long kNow = 1800000000;
  FakeAgent agent;
};

std::string LocalTime(long long t) {
  time_t c = static_cast<time_t>(t);
  tm local{};
  localtime_r(&c, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%d%m%Y%H%M%S", &local);
  return buf;
}

TEST_F(CheckTest, FriendlyOptionsBecomeTheAgentsParameterLines) {
  struct RequestCase {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> params;
  };
  const RequestCase kCases[] = {
      {{"file", "/x/%newestfile%", "--macros"},
       "TEST-FileExists",
       {"/x/%newestfile%", "", "", "", "", "", "1"}},
      {{"count", "/d", "--mask", "*.log", "--recursive", "--older", "60"},
       "TEST-CountFiles",
       {"/d", "*.log", "1", "1", "60", "", "", "", "", "", "0"}},
      {{"count", "/d", "--folders"},
       "TEST-CountFiles",
       {"/d", "*", "0", "5", "0", "", "", "", "", "", "0"}},
      {{"foldersize", "/d", "--recursive"},
       "TEST-FolderSize",
       {"/d", "1", "", "", "", "", "", "0"}},
      {{"crc", "/f"}, "TEST-FileCRC", {"/f"}},
      {{"disk", "/"}, "TEST-UNC", {"/"}},
      {{"tcp", "127.0.0.1", "25", "--send", "HELO x\\r\\n", "--expect", "250"},
       "TEST-TCP",
       {"127.0.0.1", "25", "6666", "HELO x%0D%0A", "8192"}},
      {{"tcp", "h", "80", "-t", "3", "--probe-timeout", "500"},
       "TEST-TCP",
       {"h", "80", "500", "", "0"}},
      {{"udp", "h", "53", "--send", "q", "--attempts", "2", "--max-answer", "10"},
       "TEST-UDP",
       {"h", "53", "3333", "2", "q", "10"}},
      {{"process", "sshd"}, "TEST-Process", {"", "sshd"}},
      {{"cpu"}, "TEST-CPU", {}},
      {{"program", "/bin/true -x", "--program-timeout", "900"},
       "TEST-ExternalPrg",
       {"/bin/true -x", "", "", "900"}},
      {{"log", "/l", "--search", "a\\nb"},
       "TEST-TextLog",
       {"/l", "a\\nb", "0", "0", "0", "0", "0", "0", "0"}},
      {{"log", "/l", "--expr", "\"a\" & \"b\"", "--case", "--word", "--read-all"},
       "TEST-TextLog",
       {"/l", "\"a\" & \"b\"", "0", "0", "0", "1", "1", "1", "1"}},
      {{"log", "/l", "--search", "alarm", "--expr2", "\"x\""},
       "TEST-TextLog2",
       {"/l", "0", "0", "0", "0", "alarm", "0", "0", "0", "1", "\"x\"", "1", "0", "0"}},
  };
  for (const RequestCase& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    agent.sent.clear();
    Run(c.args);
    ASSERT_FALSE(agent.sent.empty());
    EXPECT_EQ(agent.sent[0].command, c.command);
    EXPECT_EQ(agent.sent[0].params, c.params);
  }
}

TEST_F(CheckTest, BadCommandLinesAreRefusedWithAReason) {
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  const Bad kBad[] = {
      {{}, "no test given"},
      {{"nosuch"}, "unknown test 'nosuch'"},
      {{"file"}, "the file test takes 1 argument, not 0"},
      {{"file", "a", "b"}, "the file test takes 1 argument, not 2"},
      {{"file", "a", "--bogus"}, "unknown option '--bogus'"},
      {{"file", "a", "-w"}, "option -w needs a value"},
      {{"file", "a", "-w", "5:1"}, "invalid range '5:1': the start lies above the end"},
      {{"file", "a", "--search", "x"}, "option --search does not apply to the file test"},
      {{"disk", "/", "-t", "0"},
       "invalid time-out '0' for -t (500ms, 10s, 2m, or seconds; at most 1 hour)"},
      {{"tcp", "h", "http"}, "invalid port 'http'"},
      {{"udp", "h", "53"}, "the udp test needs --send TEXT (a datagram cannot be empty)"},
      {{"log", "/l"}, "the log test needs --search TEXT or --expr EXPRESSION"},
      {{"log", "/l", "--search", "a", "--expr", "b"}, "give one of --search and --expr, once"},
      {{"count", "/d", "--older", "1", "--newer", "2"},
       "give only one of --older, --newer, --bigger, --smaller and --folders"},
      {{"crc", "/f", "--expect", "xyz"}, "invalid CRC 'xyz' (decimal, or hexadecimal with 0x)"},
      {{"crc", "/f", "--expect", "1", "--changed"}, "give --expect or --changed, not both"},
      {{"tcp", "h", "1", "--expect", "a", "--max-answer", "0"},
       "--expect needs an answer: --max-answer above 0"},
      {{"file", "a\nb"}, "an argument holds a line break"},
  };
  for (const Bad& bad : kBad) {
    SCOPED_TRACE(bad.args.empty() ? "(none)" : bad.args[0] + " ...");
    CheckOptions opt;
    std::string err;
    EXPECT_EQ(ParseCheckArguments(bad.args, opt, err), 0);
    EXPECT_EQ(err, bad.err);
  }
  CheckOptions opt;
  std::string err;
  ASSERT_EQ(ParseCheckArguments({"--help"}, opt, err), 1);
  EXPECT_TRUE(opt.help);
}

TEST_F(CheckTest, RepliesBecomeStatesTextsAndPerformanceData) {
  std::string mtime = LocalTime(kNow - 120);
  struct OutcomeCase {
    std::vector<std::string> args;
    Answer answer;
    PluginState state;
    std::string line;
  };
  const OutcomeCase kCases[] = {
      {{"file", "/f"},
       Ok("  1234\n" + mtime + "\n" + mtime + "\n/f\n"),
       PluginState::kOk,
       "JEV FILE OK - /f: 1234 bytes, modified 120 s ago | age=120s size=1234B;;;0"},
      {{"file", "/f", "-w", "60", "-c", "600"},
       Ok("  1234\n" + mtime + "\n" + mtime + "\n/f\n"),
       PluginState::kWarning,
       "JEV FILE WARNING - /f: 1234 bytes, modified 120 s ago | age=120s;60;600 size=1234B;;;0"},
      {{"file", "/f", "--size", "-c", "1000"},
       Ok("  1234\n" + mtime + "\n" + mtime + "\n/f\n"),
       PluginState::kCritical,
       "JEV FILE CRITICAL - /f: 1234 bytes, modified 120 s ago | size=1234B;;1000;0 age=120s"},
      {{"file", "/f"},
       {ExchangeStatus::kReplyReceived, "301", "no such file or acess denied\n", ""},
       PluginState::kCritical,
       "JEV FILE CRITICAL - /f: no such file or acess denied"},
      {{"count", "/d", "-w", "~:5"},
       Ok("7\n"),
       PluginState::kWarning,
       "JEV COUNT WARNING - 7 files in /d | files=7;~:5;;0"},
      {{"foldersize", "/d"},
       Ok("  4096\n"),
       PluginState::kOk,
       "JEV FOLDERSIZE OK - /d: 4096 bytes | size=4096B;;;0"},
      {{"disk", "/", "-w", "20:", "-c", "10:"},
       Ok("  1000\n   200\n   150\n"),
       PluginState::kWarning,
       "JEV DISK WARNING - /: 15.0% available (150 of 1000 bytes) | "
       "available=15.00%;20:;10:;0;100 available_bytes=150B;;;0;1000"},
      {{"disk", "/", "--bytes", "-c", "200:"},
       Ok("  1000\n   200\n   150\n"),
       PluginState::kCritical,
       "JEV DISK CRITICAL - /: 15.0% available (150 of 1000 bytes) | "
       "available_bytes=150B;;200:;0;1000 available=15.00%;;;0;100"},
      {{"disk", "/x"},
       {ExchangeStatus::kReplyReceived, "301", "No such file or directory\n", ""},
       PluginState::kUnknown,
       "JEV DISK UNKNOWN - the agent answered 301 No such file or directory"},
      {{"tcp", "127.0.0.1", "25", "-w", "100"},
       Ok("150\n220 mail ready%0D%0A\n"),
       PluginState::kWarning,
       "JEV TCP WARNING - TCP 127.0.0.1:25 answered in 150 ms | time=150ms;100;;0"},
      {{"tcp", "127.0.0.1", "25", "--expect", "250"},
       Ok("3\n220 mail|ready%0D%0A\n"),
       PluginState::kCritical,
       "JEV TCP CRITICAL - TCP 127.0.0.1:25 answered in 3 ms, but without the expected text; "
       "answer: 220 mail/ready   | time=3ms;;;0"},
      {{"tcp", "127.0.0.1", "1"},
       {ExchangeStatus::kReplyReceived, "301", "Connection refused\n-6\n", ""},
       PluginState::kCritical,
       "JEV TCP CRITICAL - TCP 127.0.0.1:1: Connection refused"},
      {{"tcp", "no.such", "1"},
       {ExchangeStatus::kReplyReceived, "301", "Cannot resolve server name to IP address\n-2\n",
        ""},
       PluginState::kUnknown,
       "JEV TCP UNKNOWN - TCP no.such:1: Cannot resolve server name to IP address"},
      {{"udp", "127.0.0.1", "9", "--send", "x"},
       {ExchangeStatus::kReplyReceived, "301", "Timeout\n0\n", ""},
       PluginState::kCritical,
       "JEV UDP CRITICAL - UDP 127.0.0.1:9: Timeout"},
      {{"process", "sshd", "-c", "1:"},
       Ok("0\n"),
       PluginState::kCritical,
       "JEV PROCESS CRITICAL - 0 processes named sshd | processes=0;;1:;0"},
      {{"cpu", "-w", "80"},
       Ok("12.5000\n"),
       PluginState::kOk,
       "JEV CPU OK - CPU usage 12.50% | cpu=12.50%;80;;0;100"},
      {{"program", "/bin/false"},
       Ok("1\n"),
       PluginState::kCritical,
       "JEV PROGRAM CRITICAL - /bin/false exited with code 1 | exitcode=1;;0"},
      {{"program", "/bin/false", "-w", "0", "-c", "1"},
       Ok("1\n"),
       PluginState::kWarning,
       "JEV PROGRAM WARNING - /bin/false exited with code 1 | exitcode=1;0;1"},
      {{"crc", "/f", "--expect", "0xFFFFFFFF"},
       Ok("4294967295\n"),
       PluginState::kOk,
       "JEV CRC OK - /f: CRC 4294967295 (0xFFFFFFFF) | crc=4294967295;;;0;4294967295"},
      {{"crc", "/f", "--expect", "17"},
       Ok("18\n"),
       PluginState::kCritical,
       "JEV CRC CRITICAL - /f: CRC 18 (0x00000012), expected 17 (0x00000011) | "
       "crc=18;;;0;4294967295"},
  };
  for (const OutcomeCase& c : kCases) {
    SCOPED_TRACE(c.line);
    agent.Queue(c.answer);
    PluginState state = PluginState::kUnknown;
    EXPECT_EQ(Run(c.args, &state), c.line);
    EXPECT_EQ(state, c.state);
  }
}

TEST_F(CheckTest, AnAgentThatFailsOrRefusesIsNeverOk) {
  struct FailureCase {
    Answer answer;
    std::string text;
  };
  const FailureCase kCases[] = {
      {{ExchangeStatus::kFailed, "", "", "connect failed: Connection refused"},
       "no reply from the agent at 127.0.0.1:1055: connect failed: Connection refused"},
      {{ExchangeStatus::kClosedWithoutReply, "", "", ""}, "closed the connection without a reply"},
      {{ExchangeStatus::kReplyReceived, "600", "test is not allowed\n", ""},
       "the agent refuses the test (600 test is not allowed)"},
      {{ExchangeStatus::kReplyReceived, "500", "not implemented yet\n", ""},
       "the agent answered 500 not implemented yet"},
      {{ExchangeStatus::kReplyReceived, "501", "Wrong parameter\n", ""}, "501 Wrong parameter"},
      {{ExchangeStatus::kReplyReceived, "502", "", ""}, "the agent answered 502"},
      {{ExchangeStatus::kReplyReceived, "301", "Cannot open file\n", ""}, "301 Cannot open file"},
      {Ok("not a number\n"), "unexpected reply to TEST-CountFiles"},
      {Ok(""), "unexpected reply to TEST-CountFiles"},
  };
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.text);
    agent.Queue(c.answer);
    PluginState state = PluginState::kOk;
    std::string line = Run({"count", "/d"}, &state);
    EXPECT_EQ(state, PluginState::kUnknown);
    EXPECT_EQ(line.rfind("JEV COUNT UNKNOWN - ", 0), 0u) << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
    EXPECT_EQ(line.find('|'), std::string::npos) << line;
  }
}

TEST_F(CheckTest, CrcChangeIsReportedOnceAgainstTheKeptValue) {
  struct Step {
    const char* crc;
    PluginState state;
    const char* text;
  };
  const Step kSteps[] = {{"100", PluginState::kOk, "recorded for the next runs"},
                         {"100", PluginState::kOk, "CRC 100 (0x00000064) |"},
                         {"200", PluginState::kCritical, "changed from 100"},
                         {"200", PluginState::kOk, "CRC 200 (0x000000C8) |"}};
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.text);
    agent.Queue(Ok(std::string(s.crc) + "\n"));
    PluginState state = PluginState::kUnknown;
    std::string line = Run({"crc", "/f", "--changed"}, &state);
    EXPECT_EQ(state, s.state);
    EXPECT_NE(line.find(s.text), std::string::npos) << line;
  }
  // Another agent has its own value.
  agent.Queue(Ok("300\n"));
  EXPECT_NE(Run({"crc", "/f", "--changed", "-p", "2000"}).find("recorded"), std::string::npos);
  // An unreachable agent changes nothing.
  agent.Queue({ExchangeStatus::kFailed, "", "", "down"});
  Run({"crc", "/f", "--changed"});
  agent.Queue(Ok("200\n"));
  PluginState state = PluginState::kUnknown;
  Run({"crc", "/f", "--changed", "--warning"}, &state);
  EXPECT_EQ(state, PluginState::kOk);
}

// One TEST-TextLog reply: result, line, more, position, lastSize, lastAge, fileSize.
Answer LogReply(long long result, const std::string& line, bool more, long long position,
                long long lastSize, long long lastAge, long long fileSize) {
  auto n = [](long long v) { return std::to_string(v) + "\n"; };
  return Ok(n(result) + line + "\n" + (more ? "1\n" : "0\n") + n(position) + n(lastSize) +
            n(lastAge) + n(fileSize));
}

std::vector<std::string> Bookmark(const Sent& s) { return {s.params[2], s.params[3], s.params[4]}; }

TEST_F(CheckTest, LogBookmarkCarriesEveryLineExactlyOnceAcrossRuns) {
  const std::vector<std::string> kArgs = {"log", "/var/log/app.log", "--search", "error"};
  PluginState state = PluginState::kUnknown;

  // First run: the bookmark is placed at the end.
  agent.Queue(LogReply(0, "", false, 999, 1000, 500, 1000));
  std::string line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kOk);
  EXPECT_NE(line.find("watching /var/log/app.log from byte 1000"), std::string::npos) << line;
  EXPECT_EQ(Bookmark(agent.sent.back()), (std::vector<std::string>{"0", "0", "0"}));

  // Lines appended: two matches, the more flag followed within one run.
  agent.sent.clear();
  agent.Queue(LogReply(1010, "error 1", true, 1020, 1000, 500, 1040));
  agent.Queue(LogReply(1030, "error 2", false, 1039, 1040, 600, 1040));
  line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kCritical);
  EXPECT_EQ(line,
            "JEV LOG CRITICAL - 2 new matching lines in /var/log/app.log, the first: error 1 | "
            "matches=2;;0;0");
  ASSERT_EQ(agent.sent.size(), 2u);
  EXPECT_EQ(Bookmark(agent.sent[0]), (std::vector<std::string>{"999", "1000", "500"}));
  EXPECT_EQ(Bookmark(agent.sent[1]), (std::vector<std::string>{"1020", "1000", "500"}));

  // Unchanged file: the same bookmark goes out and comes back, nothing is reported.
  agent.sent.clear();
  agent.Queue(LogReply(0, "", false, 1039, 1040, 600, 1040));
  line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kOk);
  EXPECT_EQ(line, "JEV LOG OK - no new matching line in /var/log/app.log | matches=0;;0;0");
  EXPECT_EQ(Bookmark(agent.sent[0]), (std::vector<std::string>{"1039", "1040", "600"}));

  // Truncated to nothing: the agent answers with no size, which it would take for a first
  // check; the next run makes it read from the start instead.
  agent.Queue(LogReply(0, "", false, 0, 0, 700, 0));
  Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kOk);
  agent.sent.clear();
  agent.Queue(LogReply(5, "error 3", false, 19, 20, 800, 20));
  line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kCritical);
  EXPECT_NE(line.find("1 new matching line in /var/log/app.log, the first: error 3"),
            std::string::npos)
      << line;
  EXPECT_EQ(Bookmark(agent.sent[0]), (std::vector<std::string>{"0", "-1", "700"}));

  // An agent that cannot be reached: UNKNOWN, and the bookmark stays for the next run.
  agent.sent.clear();
  agent.Queue({ExchangeStatus::kFailed, "", "", "connect failed"});
  Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kUnknown);
  agent.Queue(LogReply(0, "", false, 19, 20, 800, 20));
  Run(kArgs, &state);
  EXPECT_EQ(Bookmark(agent.sent[1]), (std::vector<std::string>{"19", "20", "800"}));
}

TEST_F(CheckTest, LogRunCutShortKeepsTheMatchesItCountedAndReadsOnNextTime) {
  const std::vector<std::string> kArgs = {"log", "/l", "--search", "x", "--warning"};
  agent.Queue(LogReply(0, "", false, 9, 10, 1, 10));
  Run(kArgs);
  agent.Queue(LogReply(12, "x 1", true, 20, 10, 1, 40));
  agent.Queue({ExchangeStatus::kFailed, "", "", "timed out"});
  PluginState state = PluginState::kUnknown;
  std::string line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kWarning);
  EXPECT_NE(line.find("1 new matching line in /l, the first: x 1; stopped early"),
            std::string::npos)
      << line;
  agent.sent.clear();
  agent.Queue(LogReply(22, "x 2", false, 39, 40, 2, 40));
  line = Run(kArgs, &state);
  EXPECT_EQ(Bookmark(agent.sent[0]), (std::vector<std::string>{"20", "10", "1"}));
  EXPECT_NE(line.find("the first: x 2"), std::string::npos) << line;
}

TEST_F(CheckTest, LogWithTwoSearchesTellsThemApart) {
  const std::vector<std::string> kArgs = {"log", "/l", "--search", "alarm", "--search2", "normal"};
  auto reply2 = [](long long result, const std::string& line, bool more, bool first) {
    Answer a = LogReply(result, line, more, 5, 6, 7, 8);
    a.body += first ? "1\n" : "0\n";
    return a;
  };
  agent.Queue(reply2(0, "", false, false));
  Run(kArgs);
  agent.Queue(reply2(3, "normal", false, false));
  PluginState state = PluginState::kUnknown;
  std::string line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kWarning);
  EXPECT_NE(line.find("(0 of the first search, 1 of the second)"), std::string::npos) << line;
  EXPECT_NE(line.find("| matches=0;;0;0 matches2=1;0;;0"), std::string::npos) << line;
  agent.Queue(reply2(3, "normal", true, false));
  agent.Queue(reply2(9, "alarm", false, true));
  line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kCritical);
  EXPECT_NE(line.find("the first: normal (second search)"), std::string::npos) << line;
}

TEST_F(CheckTest, LogFileReplacedByALongerOneIsReadFromItsStart) {
  const std::vector<std::string> kArgs = {"log", "/l", "--search", "x"};
  agent.Queue(LogReply(0, "", false, 99, 100, 1, 100));
  Run(kArgs);
  EXPECT_EQ(agent.probes, 1);
  // Grown: the same first line, the bookmark goes out as it was.
  agent.Queue(LogReply(0, "", false, 149, 150, 2, 150));
  Run(kArgs);
  EXPECT_EQ(Bookmark(agent.sent.back()), (std::vector<std::string>{"99", "100", "1"}));
  // Replaced by a longer file: another first line, so the whole new file is read.
  agent.head = "another first line";
  agent.Queue(LogReply(50, "x new", false, 199, 200, 3, 200));
  PluginState state = PluginState::kUnknown;
  std::string line = Run(kArgs, &state);
  EXPECT_EQ(Bookmark(agent.sent.back()), (std::vector<std::string>{"0", "-1", "0"}));
  EXPECT_EQ(state, PluginState::kCritical);
  EXPECT_NE(line.find("the first: x new (the file was replaced; read from its start)"),
            std::string::npos)
      << line;
  // A file without a complete line has no first line to compare: the bookmark stands.
  agent.head = "";
  agent.Queue(LogReply(0, "", false, 0, 0, 4, 0));
  Run(kArgs);
  EXPECT_EQ(Bookmark(agent.sent.back()), (std::vector<std::string>{"199", "200", "3"}));
  agent.head = "third first line";
  agent.Queue(LogReply(0, "", false, 9, 10, 5, 10));
  Run(kArgs);
  EXPECT_EQ(Bookmark(agent.sent.back()), (std::vector<std::string>{"0", "-1", "4"}));
}

TEST_F(CheckTest, LogThatAppearsLaterIsReadFromItsStart) {
  const std::vector<std::string> kArgs = {"log", "/l", "--search", "x"};
  agent.missing = true;
  PluginState state = PluginState::kOk;
  std::string line = Run(kArgs, &state);
  EXPECT_EQ(state, PluginState::kUnknown);
  EXPECT_NE(line.find("301 File does not exist; it will be read from its start once it exists"),
            std::string::npos)
      << line;
  EXPECT_TRUE(agent.sent.empty());
  agent.missing = false;
  agent.Queue(LogReply(3, "x 1", false, 9, 10, 1, 10));
  line = Run(kArgs, &state);
  EXPECT_EQ(Bookmark(agent.sent.back()), (std::vector<std::string>{"0", "-1", "0"}));
  EXPECT_EQ(state, PluginState::kCritical) << line;
}

TEST_F(CheckTest, LogStateIsKeptPerAgentPathAndSearch) {
  agent.Queue(LogReply(0, "", false, 9, 10, 1, 10));
  Run({"log", "/l", "--search", "x"});
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"log", "/l", "--search", "y"},
                                             {"log", "/m", "--search", "x"},
                                             {"log", "/l", "--search", "x", "-p", "1056"},
                                             {"log", "/l", "--search", "x", "-H", "127.0.0.2"},
                                             {"log", "/l", "--expr", "x"}}) {
    agent.sent.clear();
    agent.Queue(LogReply(0, "", false, 9, 10, 1, 10));
    std::string line = Run(args);
    EXPECT_EQ(Bookmark(agent.sent[0]), (std::vector<std::string>{"0", "0", "0"})) << line;
  }
}

}  // namespace
