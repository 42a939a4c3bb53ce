// A real monitoring server runs jevq check as its plugin: a Nagios core with a configuration of
// its own in the test directory (one host, a few services against the agent on loopback, checks
// every two seconds, no notifications) runs for a bounded time, and its status file must show
// each service in the expected state with its performance data.
//
// scripts/test installs the nagios4-core package when it is missing. The package's own service
// is never used: where systemd runs, scripts/test stops the service that the installation may
// have started, and this test starts the core itself as a foreground child and ends it by pid.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/agent_process.h"

namespace {

const char kNagios[] = "/usr/sbin/nagios4";

struct Service {
  std::string name;
  std::string args;  // after "jevq check"
  int state;
  std::string perf;      // text the performance data must hold; empty: none expected
  std::string password;  // the password file; empty: the right one
};

struct ServiceStatus {
  bool checked = false;
  int state = -1;
  std::string output;
  std::string perf;
};

class NagiosTest : public AgentTest {
 protected:
  void TearDown() override {
    StopNagios();
    AgentTest::TearDown();
  }

  void WriteConfig(const std::vector<Service>& services) {
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    std::string d = Dir();
    ::mkdir(PathOf("checkresults").c_str(), 0700);
    WriteFile("resource.cfg", "");
    WriteFile(
        "nagios.cfg",
        "log_file=" + d + "/nagios.log\ncfg_file=" + d + "/objects.cfg\nobject_cache_file=" + d +
            "/objects.cache\nprecached_object_file=" + d + "/objects.precache\nresource_file=" + d +
            "/resource.cfg\nstatus_file=" + d +
            "/status.dat\nstatus_update_interval=1\nnagios_user=" + user->pw_name +
            "\nnagios_group=" + GroupName() + "\ncheck_external_commands=0\ncommand_file=" + d +
            "/nagios.cmd\nlock_file=" + d + "/nagios.lock\ntemp_file=" + d +
            "/nagios.tmp\ntemp_path=" + d + "\ncheck_result_path=" + d +
            "/checkresults\nretain_state_information=0\n"
            "state_retention_file=" +
            d + "/retention.dat\nquery_socket=" + d +
            "/nagios.qh\n"
            "enable_notifications=0\ninterval_length=1\n"
            "service_inter_check_delay_method=n\n"
            "host_inter_check_delay_method=n\nmax_service_check_spread=1\n"
            "max_host_check_spread=1\ncheck_result_reaper_frequency=1\n"
            "use_syslog=0\nlog_rotation_method=n\nenable_flap_detection=0\n"
            "process_performance_data=0\nservice_check_timeout=20\n"
            "illegal_macro_output_chars=`~$&|<>\"\n");
    std::string always = "define timeperiod {\n  timeperiod_name always\n  alias always\n";
    for (const char* day :
         {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"}) {
      always += std::string("  ") + day + " 00:00-24:00\n";
    }
    std::string objects = always + "}\n";
    objects +=
        "define command {\n  command_name none\n  command_line /bin/true\n}\n"
        "define contact {\n  contact_name nobody\n  host_notifications_enabled 0\n"
        "  service_notifications_enabled 0\n  host_notification_period always\n"
        "  service_notification_period always\n  host_notification_options n\n"
        "  service_notification_options n\n  host_notification_commands none\n"
        "  service_notification_commands none\n}\n"
        "define host {\n  host_name jevhost\n  address 127.0.0.1\n  check_command none\n"
        "  max_check_attempts 1\n  check_interval 60\n  retry_interval 60\n"
        "  check_period always\n  notification_period always\n  notifications_enabled 0\n"
        "  contacts nobody\n}\n";
    std::string jevq = JevqBinary() + " check ";
    std::string common =
        " -H 127.0.0.1 -p " + std::to_string(port) + " --state-dir " + PathOf("state");
    for (const Service& s : services) {
      objects += "define command {\n  command_name jev_" + s.name + "\n  command_line " + jevq +
                 s.args + common + " --password-file " +
                 (s.password.empty() ? PathOf("password") : s.password) + "\n}\n";
      objects += "define service {\n  host_name jevhost\n  service_description " + s.name +
                 "\n  check_command jev_" + s.name +
                 "\n  max_check_attempts 1\n  check_interval 2\n  retry_interval 2\n"
                 "  check_period always\n  notification_period always\n"
                 "  notifications_enabled 0\n  contacts nobody\n}\n";
    }
    WriteFile("objects.cfg", objects);
  }

  static std::string GroupName() {
    std::string line = RunCommandOutput("id -gn");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  static std::string RunCommandOutput(const char* command) {
    std::string out;
    FILE* p = ::popen(command, "r");
    if (p == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  // Starts the core in the foreground, in a process group of its own, as our child. Its
  // workers are reaped here after it ends, since this process becomes their subreaper.
  void StartNagios() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string cfg = PathOf("nagios.cfg");
    std::string out = PathOf("nagios.out");
    pid_t started = ::fork();
    ASSERT_GE(started, 0);
    if (started == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(kNagios, kNagios, cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(started, started);
    nagios_ = started;
  }

  // SIGTERM, then SIGKILL for the group when the core lingers; every process of the group is
  // waited for. Bounded.
  void StopNagios() {
    if (nagios_ <= 0) return;
    ::kill(nagios_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = ::waitpid(nagios_, nullptr, WNOHANG) == nagios_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-nagios_, SIGKILL);
    if (!ended) ::waitpid(nagios_, nullptr, 0);
    nagios_ = -1;
    // The core's workers came to this process when the core ended; reap every child except
    // the agent, which AgentTest waits for itself.
    for (int i = 0; i < 100; ++i) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;  // no children
      pid_t reaped = info.si_pid;
      if (reaped == 0 || reaped == pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ::waitpid(reaped, nullptr, 0);
    }
  }

  std::map<std::string, ServiceStatus> ReadStatus() {
    std::map<std::string, ServiceStatus> all;
    std::ifstream in(PathOf("status.dat"));
    std::string line, name;
    ServiceStatus current;
    bool inService = false;
    while (std::getline(in, line)) {
      if (line.rfind("servicestatus {", 0) == 0) {
        inService = true;
        name.clear();
        current = ServiceStatus{};
        continue;
      }
      if (!inService) continue;
      size_t b = line.find_first_not_of("\t ");
      if (b != std::string::npos && line[b] == '}') {
        inService = false;
        if (!name.empty()) all[name] = current;
        continue;
      }
      size_t eq = line.find('=');
      if (b == std::string::npos || eq == std::string::npos) continue;
      std::string key = line.substr(b, eq - b);
      std::string value = line.substr(eq + 1);
      if (key == "service_description") name = value;
      if (key == "has_been_checked") current.checked = value == "1";
      if (key == "current_state") current.state = std::atoi(value.c_str());
      if (key == "plugin_output") current.output = value;
      if (key == "performance_data") current.perf = value;
    }
    return all;
  }

  static bool Reached(const Service& s, const std::map<std::string, ServiceStatus>& all) {
    auto it = all.find(s.name);
    if (it == all.end() || !it->second.checked || it->second.state != s.state) return false;
    return s.perf.empty() ? it->second.perf.empty()
                          : it->second.perf.find(s.perf) != std::string::npos;
  }

  pid_t nagios_ = -1;
};

TEST_F(NagiosTest, RecordsTheStateAndPerformanceDataOfEachService) {
  if (::access(kNagios, X_OK) != 0) {
    GTEST_SKIP() << kNagios << " is missing: the package nagios4-core is not installed "
                 << "(scripts/test installs it when it runs as root)";
  }
  std::string cpu = WriteFile("cpu.sh", "#!/bin/sh\necho 12.5\n");
  ::chmod(cpu.c_str(), 0700);
  StartAgent("cpuusagescript=" + cpu + "\n");
  WriteFile("password", password + "\n");
  WriteFile("wrong", "not the password\n");
  WriteFile("app.log", "first line\n");
  std::string file = WriteFile("data.bin", std::string(2048, 'd'));
  const std::vector<Service> kServices = {
      {"file", "file " + file + " --size -w 1000", 1, "size=2048B;1000;;0", ""},
      {"missing", "file " + PathOf("none"), 2, "", ""},
      {"disk", "disk " + Dir() + " -c @0:0", 0, "available=", ""},
      {"tcp", "tcp 127.0.0.1 " + std::to_string(port) + " -w 5000", 0, "time=", ""},
      {"program", "program /bin/true", 0, "exitcode=0;;0", ""},
      {"failing", "program /bin/false", 2, "exitcode=1;;0", ""},
      {"cpu", "cpu -w 10 -c 90", 1, "cpu=12.50%;10;90;0;100", ""},
      {"log", "log " + PathOf("app.log") + " --search error", 0, "matches=0;;0;0", ""},
      {"wrongpass", "cpu", 3, "", PathOf("wrong")},
  };
  std::vector<Service> services = kServices;
  WriteConfig(services);
  StartNagios();

  std::map<std::string, ServiceStatus> status;
  bool all = false;
  for (int i = 0; i < 160 && !all; ++i) {  // at most 40 seconds
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    status = ReadStatus();
    all = true;
    for (const Service& s : services) all = all && Reached(s, status);
  }
  for (const Service& s : services) {
    SCOPED_TRACE(s.name);
    const ServiceStatus& got = status[s.name];
    EXPECT_TRUE(Reached(s, status)) << "state " << got.state << ", output '" << got.output
                                    << "', performance data '" << got.perf << "'";
  }
  EXPECT_NE(status["wrongpass"].output.find("closed the connection without a reply"),
            std::string::npos)
      << status["wrongpass"].output;
  if (!all) ADD_FAILURE() << ReadFile("nagios.log");
}

}  // namespace
