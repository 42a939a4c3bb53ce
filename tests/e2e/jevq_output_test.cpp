// jevq for people and scripts, through the built binary: options after the command, the error
// texts that name the cause, time-out units, labelled output on a terminal, JSON parsed back,
// and the fan-out over many agents with its worst exit status.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "support/loopback.h"
#include "support/run_command.h"

namespace {

class JevqOutputTest : public AgentTest {
 protected:
  // jevq with the agent's password; stderr joins stdout when both is set.
  RunResult Jevq(const std::string& args, bool both = false) {
    return RunCommand("JEV_PASSWORD='" + password + "' " + JevqBinary() + " " + args +
                      (both ? " 2>&1" : " 2>/dev/null"));
  }
  // jevq on a pseudo terminal, as a person runs it.
  RunResult OnTerminal(const std::string& args) {
    return RunCommand("JEV_PASSWORD='" + password + "' script -qec '" + JevqBinary() + " " + args +
                      "' /dev/null | tr -d '\\r'");
  }
  std::string P() const { return " -p " + std::to_string(port) + " "; }
};

// A listener that accepts and then says nothing (silent) or answers bytes that are no jev
// reply, on a thread of its own until the test ends.
class FakeService {
 public:
  explicit FakeService(std::string answer) : answer_(std::move(answer)) {
    fd_ = BoundLoopbackSocket(SOCK_STREAM, port);
    thread_ = std::thread([this] {
      std::vector<UniqueFd> held;
      while (!stop_) {
        if (!WaitReadable(fd_.Get(), 50)) continue;
        UniqueFd c(::accept(fd_.Get(), nullptr, nullptr));
        if (c.Get() < 0) continue;
        if (!answer_.empty()) {
          WaitReadable(c.Get(), 2000);
          ssize_t n = ::send(c.Get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
          (void)n;
        }
        held.push_back(std::move(c));
      }
    });
  }
  ~FakeService() {
    stop_ = true;
    thread_.join();
  }
  int port = 0;

 private:
  std::string answer_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(JevqOutputTest, OptionsAnywhereBeforeTheDoubleDash) {
  StartAgent();
  WriteFile("f.txt", "12345");
  RunResult after = Jevq("TEST-FileExists " + PathOf("f.txt") + P());
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out.rfind("200\n     5\n", 0), 0u) << after.out;
  // A negative number is a parameter, and so is every word after --.
  RunResult negative = Jevq(P() + "TEST-ExternalPrg 'sleep 5' x y -5");
  EXPECT_EQ(negative.out, "301\nabnormal termination\n") << "-5 is the time-out";
  RunResult dashed = Jevq(P() + "-- TEST-FileExists -p");
  EXPECT_EQ(dashed.out.rfind("301\n", 0), 0u) << dashed.out;

  struct Case {
    std::string timeout;
    int status;
  };
  for (const Case& c : {Case{"500ms", 0}, Case{"10s", 0}, Case{"2m", 0}, Case{"5000", 0},
                        Case{"4s2", 2}, Case{"10h", 2}, Case{"0s", 2}, Case{"-1", 2}}) {
    EXPECT_EQ(Jevq(P() + "-t " + c.timeout + " GetInfo").status, c.status) << c.timeout;
  }
}

TEST_F(JevqOutputTest, ErrorsNameTheCause) {
  StartAgent();
  int closed = FreeLoopbackPort();
  RunResult refused = Jevq("-p " + std::to_string(closed) + " GetInfo", true);
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.out, "jevq: 127.0.0.1:" + std::to_string(closed) + ": connection refused\n");

  FakeService silent("");
  auto start = std::chrono::steady_clock::now();
  RunResult timedOut = Jevq("-t 1s -p " + std::to_string(silent.port) + " GetInfo", true);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(timedOut.status, 4);
  EXPECT_EQ(timedOut.out,
            "jevq: no reply from 127.0.0.1:" + std::to_string(silent.port) + " within 1 s (-t)\n");
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 8.0);

  FakeService web("HTTP/1.0 400 Bad Request\r\n\r\n");
  RunResult notJev = Jevq("-p " + std::to_string(web.port) + " GetInfo", true);
  EXPECT_EQ(notJev.status, 4);
  EXPECT_NE(notJev.out.find("not a jev agent?"), std::string::npos) << notJev.out;

  RunResult wrong = RunCommand("JEV_PASSWORD=wrong " + JevqBinary() + P() + "GetInfo 2>&1");
  EXPECT_EQ(wrong.status, 3);
  for (const char* part : {"a wrong password", "an address the agent's filter refuses",
                           "a request the agent rejects", "bad-connections log", "logfails=1"}) {
    EXPECT_NE(wrong.out.find(part), std::string::npos) << part << "\n" << wrong.out;
  }

  RunResult hint = Jevq(P() + "TEST-CountFiles /nonexistent '*' 0 9", true);
  EXPECT_EQ(hint.status, 1);
  EXPECT_NE(hint.out.find("TEST-CountFiles takes the parameters 1 FOLDER, 2 MASK, 3 SUBFOLDERS, "
                          "4 MODE, 5 LIMIT, 11 MACROS"),
            std::string::npos)
      << hint.out;
}

TEST_F(JevqOutputTest, LabelledOnATerminalPlainToAPipe) {
  StartAgent();
  WriteFile("f.txt", "12345");
  ASSERT_EQ(::system(("touch -d '2026-03-04 05:06:07' " + PathOf("f.txt")).c_str()), 0);
  RunResult shown = OnTerminal(P() + "TEST-FileExists " + PathOf("f.txt"));
  EXPECT_NE(shown.out.find("200\nsize: 5\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("modified: 04032026050607 (2026-03-04T05:06:07)\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("path: " + PathOf("f.txt") + "\n"), std::string::npos) << shown.out;
  RunResult info = OnTerminal(P() + "GetInfo");
  EXPECT_NE(info.out.find("AgentVersion: 1.28\n"), std::string::npos) << info.out;
  // To a pipe, and with --raw, the lines stay as they travel.
  EXPECT_EQ(Jevq(P() + "TEST-FileExists " + PathOf("f.txt")).out.find("size:"), std::string::npos);
  EXPECT_EQ(OnTerminal(P() + "--raw TEST-FileExists " + PathOf("f.txt")).out.find("size:"),
            std::string::npos);
}

// A reply's control bytes (an ESC in a file name) reach a terminal only as visible escapes;
// a pipe and --raw get every byte as it travels.
TEST_F(JevqOutputTest, ReplyControlBytesAreEscapedOnATerminalOnly) {
  StartAgent();
  const std::string name = "red\x1b[31mname\x7f\xc3\xa9";
  WriteFile(name, "x");
  const std::string pattern = PathOf("red*");
  RunResult shown = OnTerminal(P() + "TEST-FileExists " + pattern);
  EXPECT_NE(shown.out.find("path: " + PathOf("red\\x1b[31mname\\x7f\xc3\xa9") + "\n"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
  for (const RunResult& exact : {Jevq(P() + "TEST-FileExists " + pattern),
                                 OnTerminal(P() + "--raw TEST-FileExists " + pattern)}) {
    EXPECT_NE(exact.out.find(PathOf(name) + "\n"), std::string::npos) << exact.out;
  }
}

TEST_F(JevqOutputTest, JsonParsesBackWithNamedFields) {
  StartAgent();
  WriteFile("log.txt", "one\nan error here\n");
  ASSERT_EQ(::system(("touch -d '2026-03-04 05:06:07' " + PathOf("log.txt")).c_str()), 0);
  auto ask = [&](const std::string& args) {
    RunResult r = Jevq(P() + "--json " + args);
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  };
  nlohmann::json info = ask("GetInfo");
  EXPECT_EQ(info["code"], "200");
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["port"], port);
  EXPECT_EQ(info["fields"]["AgentVersion"], "1.28");
  EXPECT_EQ(info["fields"]["Port"], port);
  EXPECT_EQ(info["fields"]["Enabled tests"], "1111111111111");
  EXPECT_TRUE(info["elapsed_ms"].is_number());

  nlohmann::json file = ask("TEST-FileExists " + PathOf("log.txt"));
  EXPECT_EQ(file["fields"]["size"], 18);
  EXPECT_EQ(file["fields"]["modified"]["iso"], "2026-03-04T05:06:07");
  EXPECT_EQ(file["fields"]["modified"]["raw"], "04032026050607");
  EXPECT_EQ(file["params"], nlohmann::json::array({PathOf("log.txt")}));
  EXPECT_EQ(file["lines"].size(), 4u);

  nlohmann::json log = ask("TEST-TextLog " + PathOf("log.txt") + " error 0 -1 0 0 0 0 0");
  EXPECT_EQ(log["fields"]["line"], "an error here");
  EXPECT_EQ(log["fields"]["size"], 18);
  EXPECT_EQ(log["fields"]["more"], 0);

  nlohmann::json refused = ask("-p " + std::to_string(FreeLoopbackPort()) + " GetInfo");
  EXPECT_TRUE(refused["code"].is_null());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("connection refused"), std::string::npos);
}

// Agents started here, each on its own port with its own folder; ended by pid.
class Fleet {
 public:
  Fleet(const std::string& dir, const std::string& password, int count) {
    for (int i = 0; i < count; ++i) {
      std::string home = dir + "/a" + std::to_string(i);
      std::filesystem::create_directories(home);
      int port = FreeLoopbackPort();
      std::string cfg = home + "/jev.cfg";
      FILE* f = std::fopen(cfg.c_str(), "w");
      std::fprintf(f, "password=%s\nport=%d\nhost=127.0.0.1\njevpath=%s\ntmpdir=%s\n",
                   password.c_str(), port, AgentBinary().c_str(), home.c_str());
      std::fclose(f);
      pid_t pid = ::fork();
      if (pid == 0) {
        std::string out = home + "/agent.out";
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(127);
        ::execl(AgentBinary().c_str(), AgentBinary().c_str(), "-i", cfg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pids.push_back(pid);
      ports.push_back(port);
    }
  }
  ~Fleet() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
  // Whether every agent answers within ms.
  bool AllAnswer(const std::string& password, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int port : ports) {
      for (;;) {
        ClientReply reply;
        String err;
        TStrList none;
        if (ExchangeRequest("127.0.0.1", port, FromStd(password),
                            ComposeRequestText("GetInfo", none), 2000, reply,
                            err) == ExchangeStatus::kReplyReceived) {
          break;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return true;
  }
  std::vector<pid_t> pids;
  std::vector<int> ports;
};

TEST_F(JevqOutputTest, FanOutOverFiftyAgentsGivesTheWorstStatus) {
  StartAgent();  // the one with another password
  const std::string fleetPassword = TestPassword();
  Fleet fleet(Dir(), fleetPassword, 47);
  ASSERT_TRUE(fleet.AllAnswer(fleetPassword, 60000));
  FakeService silent("");
  int dead = FreeLoopbackPort();
  std::string hosts = "# the fleet\n\n";
  for (int p : fleet.ports) hosts += "127.0.0.1:" + std::to_string(p) + "\n";
  hosts += "127.0.0.1:" + std::to_string(dead) + "\n";
  hosts += "  127.0.0.1:" + std::to_string(silent.port) + "  \n";
  hosts += "127.0.0.1:" + std::to_string(port) + "\n";  // the wrong password
  WriteFile("hosts", hosts);

  auto start = std::chrono::steady_clock::now();
  RunResult r = RunCommand("JEV_PASSWORD='" + fleetPassword + "' " + JevqBinary() + " --hosts " +
                           PathOf("hosts") + " -t 2s --parallel 16 GetInfo");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 4);
  // The silent host holds only its own slot: the run ends soon after its time-out.
  EXPECT_LT(seconds, 15.0);
  std::vector<std::string> lines;
  for (size_t s = 0, lf; (lf = r.out.find('\n', s)) != std::string::npos; s = lf + 1) {
    lines.push_back(r.out.substr(s, lf - s));
  }
  size_t at = 0;
  for (int p : fleet.ports) {
    std::string prefix = "127.0.0.1:" + std::to_string(p) + " ";
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at], prefix + "200") << "in the order given";
    while (at < lines.size() && lines[at].starts_with(prefix)) ++at;
  }
  ASSERT_EQ(lines.size(), at + 3) << r.out;
  EXPECT_EQ(lines[at], "127.0.0.1:" + std::to_string(dead) +
                           " error: 127.0.0.1:" + std::to_string(dead) + ": connection refused");
  EXPECT_NE(lines[at + 1].find("no reply from 127.0.0.1:" + std::to_string(silent.port) +
                               " within 2 s (-t)"),
            std::string::npos);
  EXPECT_NE(lines[at + 2].find("closed the connection without a reply"), std::string::npos);

  // One JSON object per host; without the failing ones the status is 0.
  std::string good;
  for (int p : fleet.ports) good += (good.empty() ? "" : ",") + ("127.0.0.1:" + std::to_string(p));
  RunResult json = RunCommand("JEV_PASSWORD='" + fleetPassword + "' " + JevqBinary() + " -H " +
                              good + " --json GetInfo");
  EXPECT_EQ(json.status, 0);
  size_t objects = 0;
  for (size_t s = 0, lf; (lf = json.out.find('\n', s)) != std::string::npos; s = lf + 1) {
    nlohmann::json j = nlohmann::json::parse(json.out.substr(s, lf - s), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["port"], fleet.ports[objects]);
    ++objects;
  }
  EXPECT_EQ(objects, fleet.ports.size());

  // The check plugin: one line per host, the worst state.
  RunResult check = RunCommand("JEV_PASSWORD='" + fleetPassword + "' " + JevqBinary() +
                               " check disk / -H " + good.substr(0, good.find(',', 0)) +
                               ",127.0.0.1:" + std::to_string(dead) + " -t 2s");
  EXPECT_EQ(check.status, 3);
  EXPECT_NE(check.out.find(":" + std::to_string(fleet.ports[0]) + ": JEV DISK OK - "),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(":" + std::to_string(dead) + ": JEV DISK UNKNOWN - "),
            std::string::npos);
  RunResult critical = RunCommand("JEV_PASSWORD='" + fleetPassword + "' " + JevqBinary() +
                                  " check disk / -H " + good.substr(0, good.find(',', 0)) +
                                  ",127.0.0.1:" + std::to_string(dead) + " -t 2s --critical @0:");
  EXPECT_EQ(critical.status, 2) << "CRITICAL outranks UNKNOWN\n" << critical.out;
}

}  // namespace
