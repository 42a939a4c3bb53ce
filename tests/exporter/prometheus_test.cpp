// A real Prometheus server scrapes three agents through the exporter, with the relabelling of
// the multi-target pattern, and its query API must give back what the agents measured: a
// file's size, a log counter that grows by exactly the matching lines appended, and 0 for the
// success of a dead agent.
//
// scripts/test installs the prometheus package; the server runs as this test's child with a
// configuration and a data folder of its own in the test folder, on loopback, and is ended by
// pid. The package's own service is never used.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "crypto/twofish.h"
#include "exporter_process.h"
#include "support/temp_dir.h"

namespace {

const char kPrometheus[] = "/usr/bin/prometheus";

class PrometheusTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Twofish_initialise();
  }
  void TearDown() override {
    StopChild(prometheusPid);
    exporter.Stop();
    agents.clear();
    TempDirTest::TearDown();
  }

  // The instant query's value per instance label.
  std::map<std::string, double> Query(const std::string& promql) {
    httplib::Client client("127.0.0.1", prometheusPort);
    client.set_read_timeout(10, 0);
    auto res = client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    std::map<std::string, double> values;
    if (!res || res->status != 200) return values;
    static const std::regex kSample(
        R"re(\{"metric":\{([^}]*)\},"value":\[[0-9.]+,"([^"]*)"\]\})re");
    static const std::regex kInstance(R"re("instance":"([^"]*)")re");
    for (std::sregex_iterator it(res->body.begin(), res->body.end(), kSample), end; it != end;
         ++it) {
      std::smatch instance;
      std::string labels = (*it)[1];
      std::string name = std::regex_search(labels, instance, kInstance) ? instance[1].str() : "";
      values[name] = std::strtod((*it)[2].str().c_str(), nullptr);
    }
    return values;
  }
  // Waits at most seconds until every instance of want has its value in the query's answer.
  bool WaitFor(const std::string& promql, const std::map<std::string, double>& want, int seconds,
               std::map<std::string, double>& last) {
    for (int i = 0; i < seconds * 4; ++i) {
      last = Query(promql);
      bool all = true;
      for (const auto& [instance, v] : want) {
        all = all && last.count(instance) && last[instance] == v;
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  std::vector<std::unique_ptr<AgentChild>> agents;
  ExporterProcess exporter;
  pid_t prometheusPid = -1;
  int prometheusPort = 0;
};

TEST_F(PrometheusTest, ScrapesThroughTheExporterReadBackByQuery) {
  if (::access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is missing: the prometheus package could not be installed";
  }
  std::string log = WriteFile("app.log", "ERROR before the watch\n");
  std::string file = WriteFile("data.bin", std::string(4321, 'x'));
  std::string groups;
  std::vector<std::string> instances;
  for (int i = 0; i < 3; ++i) {
    std::string dir = PathOf("agent" + std::to_string(i));
    ::mkdir(dir.c_str(), 0700);
    agents.push_back(std::make_unique<AgentChild>());
    ASSERT_TRUE(agents.back()->Start(dir)) << ReadFile("agent" + std::to_string(i) + "/agent.out");
    std::string target = "127.0.0.1:" + std::to_string(agents.back()->port);
    instances.push_back(target);
    groups += "      - targets: ['" + target + "']\n        file: " +
              WriteFile("pw" + std::to_string(i), agents.back()->password + "\n") + "\n";
  }
  std::string dead = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  WriteFile("fallback", "nobody listens\n");
  std::string modules = "modules:\n  site:\n    password_files:\n" + groups +
                        "    checks:\n      - name: data\n        file: " + file +
                        "\n      - name: app\n        log: " + log + "\n        search: ERROR\n";
  ASSERT_TRUE(
      exporter.Start({"--config.file", WriteFile("exporter.yml", modules), "--password-file",
                      PathOf("fallback"), "--state-dir", PathOf("state")},
                     PathOf("exporter.out")))
      << ReadFile("exporter.out");

  prometheusPort = FreeLoopbackPort();
  std::string targets;
  for (const std::string& t : instances) targets += "'" + t + "', ";
  targets += "'" + dead + "'";
  WriteFile("prometheus.yml",
            "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
            "scrape_configs:\n"
            "  - job_name: jev\n"
            "    metrics_path: /probe\n"
            "    params:\n      module: [site]\n"
            "    static_configs:\n      - targets: [" +
                targets +
                "]\n"
                "    relabel_configs:\n"
                "      - source_labels: [__address__]\n        target_label: __param_target\n"
                "      - source_labels: [__param_target]\n        target_label: instance\n"
                "      - target_label: __address__\n        replacement: 127.0.0.1:" +
                std::to_string(exporter.port) + "\n");
  prometheusPid = SpawnChild(
      {kPrometheus, "--config.file=" + PathOf("prometheus.yml"),
       "--storage.tsdb.path=" + PathOf("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"},
      PathOf("prometheus.out"));
  ASSERT_GT(prometheusPid, 0);

  // Two scrapes of every target.
  std::map<std::string, double> last;
  std::map<std::string, double> twice;
  for (const std::string& t : instances) twice[t] = 2;
  twice[dead] = 2;
  ASSERT_TRUE(WaitFor("clamp_max(count_over_time(jev_probe_success[1m]), 2)", twice, 60, last))
      << ReadFile("prometheus.out") << ReadFile("exporter.out");

  std::map<std::string, double> success, size, none, three;
  for (const std::string& t : instances) {
    success[t] = 1;
    size[t] = 4321;
    none[t] = 0;
    three[t] = 3;
  }
  success[dead] = 0;
  EXPECT_TRUE(WaitFor("jev_probe_success", success, 10, last));
  EXPECT_EQ(last, success);
  EXPECT_TRUE(WaitFor("jev_file_size_bytes{check=\"data\"}", size, 10, last));
  EXPECT_TRUE(WaitFor("jev_log_matches_total", none, 10, last));
  EXPECT_EQ(last.size(), 3u);

  FILE* f = std::fopen(log.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs("ERROR one\nok\nERROR two\nfine\nERROR three\n", f);
  std::fclose(f);
  EXPECT_TRUE(WaitFor("jev_log_matches_total", three, 30, last)) << ReadFile("exporter.out");
  // Two more scrapes read no line twice.
  std::map<std::string, double> before = Query("count_over_time(jev_log_matches_total[10m])");
  std::map<std::string, double> later;
  for (int i = 0; i < 80; ++i) {
    later = Query("count_over_time(jev_log_matches_total[10m])");
    bool all = true;
    for (const std::string& t : instances) all = all && later[t] >= before[t] + 2;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const std::string& t : instances) EXPECT_GE(later[t], before[t] + 2) << t;
  EXPECT_EQ(Query("max_over_time(jev_log_matches_total[10m])"), three);
  EXPECT_EQ(Query("jev_log_matches_total"), three);
}

}  // namespace
