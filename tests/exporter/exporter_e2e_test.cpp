// The built exporter against real agents: the output of every module passes promtool's checks,
// the log counter grows by exactly the matching lines appended, the scrape's time-out bounds a
// probe of a silent agent without holding up another, and a broken modules file stops the start.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "e2e/agent_process.h"
#include "exporter_process.h"
#include "support/loopback.h"
#include "support/run_command.h"

namespace {

const char kPromtool[] = "/usr/bin/promtool";

class ExporterTest : public AgentTest {
 protected:
  void TearDown() override {
    exporter.Stop();
    AgentTest::TearDown();
  }
  void StartExporter(const std::string& modules) {
    WriteFile("pw", password + "\n");
    std::vector<std::string> args = {"--password-file", PathOf("pw"), "--state-dir",
                                     PathOf("state")};
    if (!modules.empty()) {
      args.push_back("--config.file");
      args.push_back(WriteFile("exporter.yml", modules));
    }
    ASSERT_TRUE(exporter.Start(args, PathOf("exporter.out"))) << ReadFile("exporter.out");
  }
  std::string Probe(const std::string& module, int agentPort = 0,
                    const httplib::Headers& headers = {}) {
    std::string body;
    int status = exporter.Get("/probe?module=" + module + "&target=127.0.0.1:" +
                                  std::to_string(agentPort ? agentPort : port),
                              body, headers);
    EXPECT_EQ(status, 200) << body;
    return body;
  }
  // The value of the first sample whose line starts with series, or -1.
  static double Value(const std::string& text, const std::string& series) {
    size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
  }

  ExporterProcess exporter;
};

TEST_F(ExporterTest, EveryModulesOutputPassesPromtool) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool (package prometheus) is missing";
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  std::string d = Dir();
  WriteFile("app.log", "start\n");
  int servicePort = 0;
  UniqueFd service = BoundLoopbackSocket(SOCK_STREAM, servicePort);
  ASSERT_GE(service.Get(), 0);
  std::string modules = R"(modules:
  every:
    info: true
    checks:
      - file: DIR/app.log
      - file: DIR/missing
      - count: DIR
        mask: '*.log'
      - foldersize: DIR
      - crc: DIR/app.log
      - name: expected crc
        crc: DIR/app.log
        expect: '1'
      - disk: /
      - tcp: 127.0.0.1:PORT
      - udp: 127.0.0.1:PORT
        send: ping
        probe_timeout: 200
      - process: jev
      - cpu:
      - program: /bin/false
      - log: DIR/app.log
        search: ERROR
        search2: WARN
  dead:
    checks:
      - file: /
)";
  modules = ReplaceEvery(ReplaceEvery(modules, "DIR", d), "PORT", std::to_string(servicePort));
  StartExporter(modules);
  std::vector<std::string> outputs = {Probe("every"), Probe("every"), Probe("info"),
                                      Probe("dead", FreeLoopbackPort())};
  std::string own;
  ASSERT_EQ(exporter.Get("/metrics", own), 200);
  outputs.push_back(own);
  for (const std::string& text : outputs) {
    WriteFile("out.prom", text);
    RunResult r =
        RunCommand(std::string(kPromtool) + " check metrics < " + PathOf("out.prom") + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out << "\n" << text;
  }
  const std::string& every = outputs[1];
  EXPECT_EQ(Value(every, "jev_probe_success"), 1) << every;
  EXPECT_EQ(Value(every, "jev_file_size_bytes{check=\"file:" + d + "/app.log\",path=\"" + d +
                             "/app.log\"}"),
            6)
      << every;
  EXPECT_NE(
      every.find("jev_check_success{check=\"file:" + d + "/missing\",reason=\"not_found\"} 0"),
      std::string::npos);
  EXPECT_NE(every.find("jev_check_success{check=\"expected crc\",reason=\"unexpected_crc\"} 0"),
            std::string::npos);
  EXPECT_NE(every.find("jev_agent_info{agent_version="), std::string::npos);
  EXPECT_EQ(Value(outputs[3], "jev_probe_success"), 0) << outputs[3];
  EXPECT_NE(own.find("jev_exporter_http_requests_total{endpoint=\"/probe\",code=\"200\"} 4"),
            std::string::npos)
      << own;
}

TEST_F(ExporterTest, LogCounterGrowsByTheMatchingLinesAppendedAcrossRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  std::string log = WriteFile("app.log", "ERROR before the first scrape\n");
  StartExporter("modules:\n  log:\n    checks:\n      - name: app\n        log: " + log +
                "\n        search: ERROR\n");
  std::string series = "jev_log_matches_total{check=\"app\",path=\"" + log + "\",search=\"ERROR\"}";
  EXPECT_EQ(Value(Probe("log"), series), 0);
  auto append = [&](const std::string& lines) {
    FILE* f = std::fopen(log.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(lines.c_str(), f);
    std::fclose(f);
  };
  append("ERROR one\nfine\nERROR two\nERROR three\n");
  EXPECT_EQ(Value(Probe("log"), series), 3);
  EXPECT_EQ(Value(Probe("log"), series), 3);
  exporter.Stop();
  StartExporter("modules:\n  log:\n    checks:\n      - name: app\n        log: " + log +
                "\n        search: ERROR\n");
  append("ERROR four\n");
  EXPECT_EQ(Value(Probe("log"), series), 4);
}

TEST_F(ExporterTest, ScrapeTimeoutBoundsASilentAgentWithoutDelayingAnother) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  int silentPort = 0;
  UniqueFd silent = BoundLoopbackSocket(SOCK_STREAM, silentPort);  // listens, never answers
  ASSERT_GE(silent.Get(), 0);
  StartExporter("");
  auto start = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] {
    std::string body;
    exporter.Get("/probe?module=info&target=127.0.0.1:" + std::to_string(silentPort), body,
                 {{"X-Prometheus-Scrape-Timeout-Seconds", "3"}});
    return std::make_pair(std::chrono::steady_clock::now() - start, body);
  });
  // The live agent is answered while the silent one is still waited for.
  std::string live = Probe("info");
  auto liveTook = std::chrono::steady_clock::now() - start;
  auto [slowTook, body] = slow.get();
  EXPECT_EQ(Value(live, "jev_probe_success"), 1) << live;
  EXPECT_LT(liveTook, slowTook);
  // 3 s less the 0.5 s margin: never before, and not long after.
  EXPECT_GE(slowTook, std::chrono::milliseconds(2500));
  EXPECT_LT(slowTook, std::chrono::milliseconds(8000));
  EXPECT_NE(body.find("jev_check_success{check=\"info\",reason=\"timeout\"} 0"), std::string::npos)
      << body;
  EXPECT_EQ(Value(body, "jev_probe_success"), 0);
}

TEST_F(ExporterTest, BadRequestsAreRefusedWithTheirCause) {
  StartExporter("");
  struct Case {
    const char* path;
    int status;
    const char* want;
  };
  const Case kCases[] = {
      {"/probe?module=info", 400, "'target' parameter is missing"},
      {"/probe?module=nope&target=127.0.0.1:1", 400, "unknown module 'nope'"},
      {"/probe?target=127.0.0.1:99999", 400, "invalid port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string body;
    EXPECT_EQ(exporter.Get(c.path, body), c.status);
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
  }
}

TEST_F(ExporterTest, ProbesAnAgentOnIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
  address = "::1";
  StartAgent("host=::1\n");
  StartExporter("");
  for (const std::string& target :
       {"[::1]:" + std::to_string(port), "%5B::1%5D:" + std::to_string(port)}) {
    SCOPED_TRACE(target);
    std::string body;
    EXPECT_EQ(exporter.Get("/probe?module=info&target=" + target, body), 200) << body;
    EXPECT_EQ(Value(body, "jev_probe_success"), 1) << body;
  }
}

TEST_F(ExporterTest, BrokenModulesFilesStopTheStartWithAClearError) {
  std::string good = WriteFile("good", "pw\n");
  struct Case {
    const char* name;
    std::string yaml;
    const char* want;
  };
  const Case kCases[] = {
      {"syntax", "modules:\n  web: {checks: [\n", "line "},
      {"broken module", "modules:\n  web:\n    password_file: " + good + "\n    checks: 3\n",
       "module 'web': 'checks' is a list"},
      {"unknown check",
       "modules:\n  web:\n    password_file: " + good +
           "\n    checks:\n"
           "      - dns: example.org\n",
       "no test"},
      {"missing password file",
       "modules:\n  web:\n    password_file: " + PathOf("nothere") + "\n    info: true\n",
       "cannot read password file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = WriteFile("broken.yml", c.yaml);
    for (const char* mode : {"--check-config", ""}) {
      RunResult r = RunCommand(
          ExporterBinary() + " " + mode + " --config.file " + file +
          " --web.listen-address 127.0.0.1:" + std::to_string(FreeLoopbackPort()) + " 2>&1");
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    }
  }
  RunResult ok = RunCommand(
      ExporterBinary() + " --check-config --config.file " +
      WriteFile("ok.yml", "modules:\n  web:\n    password_file: " + good + "\n    info: true\n") +
      " 2>&1");
  EXPECT_EQ(ok.status, 0) << ok.out;
  RunResult noPassword =
      RunCommand(ExporterBinary() + " --check-config --config.file " +
                 WriteFile("np.yml", "modules:\n  web:\n    info: true\n") + " 2>&1");
  EXPECT_EQ(noPassword.status, 1);
  EXPECT_NE(noPassword.out.find("module 'web' names no password_file"), std::string::npos)
      << noPassword.out;
}

}  // namespace
