// jev-exporter: serves the checks of many agents as Prometheus metrics. Prometheus names the
// agent and the module in each scrape (/probe?target=HOST:PORT&module=NAME); the exporter runs
// the module's checks against that agent and answers in the exposition format.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "crypto/twofish.h"
#include "jevq/state.h"
#include "jevq/target.h"
#include "modules.h"
#include "probe.h"
#include "self_metrics.h"

namespace {

constexpr int kDefaultPort = 9155;
constexpr int kAgentPort = 1055;
constexpr int kDefaultTimeoutMs = 10000;

const char kUsage[] =
    "Usage: jev-exporter [options]\n"
    "\n"
    "Serves the checks of jev agents as Prometheus metrics:\n"
    "  GET /probe?target=HOST[:PORT]&module=NAME   runs the module against the agent\n"
    "  GET /metrics                                the exporter's own metrics\n"
    "\n"
    "Options (--name=value works too):\n"
    "  --config.file FILE          the modules file (YAML); without it only the built-in\n"
    "                              module 'info' (GetInfo) is offered\n"
    "  --password-file FILE        the password of every target whose module names none\n"
    "  --web.listen-address ADDR   HOST:PORT to listen on (default 127.0.0.1:9155;\n"
    "                              ':PORT' listens on every address)\n"
    "  --state-dir DIR             where log bookmarks, log totals and CRCs are kept (default\n"
    "                              $STATE_DIRECTORY, $XDG_STATE_HOME/jev-exporter or\n"
    "                              ~/.local/state/jev-exporter)\n"
    "  --probe.max-concurrent N    probes at once (default 100); more wait for a slot\n"
    "  --probe.timeout-offset SEC  taken off Prometheus' scrape time-out (default 0.5)\n"
    "  --check-config              check the modules file and password files, then exit\n"
    "  --version                   the version\n"
    "  --help                      this text\n"
    "\n"
    "See jev-exporter(1) and docs/prometheus.md.\n";

struct Options {
  std::string configFile;
  std::string passwordFile;
  std::string listen = "127.0.0.1:" + std::to_string(kDefaultPort);
  std::string stateDir;
  int maxConcurrent = 100;
  double timeoutOffset = 0.5;
  bool checkConfig = false;
};

int UsageError(const std::string& text) {
  std::fprintf(stderr, "jev-exporter: %s (see jev-exporter --help)\n", text.c_str());
  return 2;
}

bool ParseNumber(const std::string& text, double low, double high, double& out) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v >= low && v <= high)) return false;
  out = v;
  return true;
}

// 1 parsed, 0 when the program should end with status code (help, version, usage error).
int ParseCommandLine(int argc, char** argv, Options& opt, int& code) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool inlineValue = false;
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      code = 0;
      return 0;
    }
    if (a == "--version") {
      std::printf("jev-exporter %s\n", JEV_EXPORTER_VERSION);
      code = 0;
      return 0;
    }
    if (a == "--check-config") {
      opt.checkConfig = true;
      continue;
    }
    const bool takesValue = a == "--config.file" || a == "--password-file" ||
                            a == "--web.listen-address" || a == "--state-dir" ||
                            a == "--probe.max-concurrent" || a == "--probe.timeout-offset";
    if (!takesValue) {
      code = UsageError("unknown option '" + a + "'");
      return 0;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        code = UsageError("option " + a + " needs a value");
        return 0;
      }
      value = argv[++i];
    }
    double n = 0;
    if (a == "--config.file") opt.configFile = value;
    if (a == "--password-file") opt.passwordFile = value;
    if (a == "--web.listen-address") opt.listen = value;
    if (a == "--state-dir") opt.stateDir = value;
    if (a == "--probe.max-concurrent") {
      if (!ParseNumber(value, 1, 10000, n) || n != static_cast<int>(n)) {
        code = UsageError("invalid value '" + value + "' for --probe.max-concurrent (1 to 10000)");
        return 0;
      }
      opt.maxConcurrent = static_cast<int>(n);
    }
    if (a == "--probe.timeout-offset" && !ParseNumber(value, 0, 60, opt.timeoutOffset)) {
      code = UsageError("invalid value '" + value + "' for --probe.timeout-offset (0 to 60)");
      return 0;
    }
  }
  return 1;
}

std::string DefaultStateDir() {
  if (const char* d = std::getenv("STATE_DIRECTORY"); d != nullptr && *d != '\0') {
    std::string first = d;
    return first.substr(0, first.find(':'));
  }
  if (const char* d = std::getenv("XDG_STATE_HOME"); d != nullptr && *d == '/') {
    return std::string(d) + "/jev-exporter";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
    return std::string(h) + "/.local/state/jev-exporter";
  }
  return "";
}

// The probe's budget in milliseconds: Prometheus' scrape time-out less the offset, the
// module's time-out when that is shorter, else the module's or the default.
int ProbeBudgetMs(const httplib::Request& req, const Module& module, double offset) {
  int moduleMs = module.timeoutMs > 0 ? module.timeoutMs : 0;
  std::string header = req.get_header_value("X-Prometheus-Scrape-Timeout-Seconds");
  double scrape = 0;
  if (!header.empty() && ParseNumber(header, 0.001, 86400, scrape)) {
    double seconds = scrape > offset ? scrape - offset : scrape;
    int ms = static_cast<int>(seconds * 1000);
    if (ms < 1) ms = 1;
    return moduleMs > 0 && moduleMs < ms ? moduleMs : ms;
  }
  return moduleMs > 0 ? moduleMs : kDefaultTimeoutMs;
}

struct Exporter {
  Options opt;
  std::vector<Module> modules;
  String fallbackPassword;
  bool hasFallback = false;
  std::string stateDir;
  AgentExchange exchange = NetworkExchange();
  LogTotals totals;
  ExporterStats stats;
  std::unique_ptr<std::counting_semaphore<>> slots;
};

void Answer(Exporter& ex, const std::string& endpoint, httplib::Response& res, int status,
            const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
  ex.stats.CountRequest(endpoint, status);
}

void HandleProbe(Exporter& ex, const httplib::Request& req, httplib::Response& res) {
  std::string targetText = req.get_param_value("target");
  std::string moduleName = req.has_param("module") ? req.get_param_value("module") : "info";
  if (targetText.empty()) {
    Answer(ex, "/probe", res, 400, "the 'target' parameter is missing (target=HOST[:PORT])");
    return;
  }
  ProbeTarget target;
  std::string err;
  if (!ParseTarget(targetText, kAgentPort, false, target.host, target.port, err)) {
    Answer(ex, "/probe", res, 400, "invalid target: " + err);
    return;
  }
  const Module* module = FindModule(ex.modules, moduleName);
  if (module == nullptr) {
    Answer(ex, "/probe", res, 400, "unknown module '" + moduleName + "'");
    return;
  }
  const String* password = PasswordFor(*module, target.host, target.port,
                                       ex.hasFallback ? &ex.fallbackPassword : nullptr);
  if (password == nullptr) {
    Answer(ex, "/probe", res, 400,
           "no password for " + targetText + ": module '" + moduleName +
               "' names no password file and --password-file is not given");
    return;
  }
  int budgetMs = ProbeBudgetMs(req, *module, ex.opt.timeoutOffset);
  target.deadlineMs = SteadyNowMs() + budgetMs;
  target.password = *password;
  target.stateDir = ex.stateDir;
  if (!ex.slots->try_acquire_for(std::chrono::milliseconds(budgetMs))) {
    ex.stats.CountProbeFailure("overloaded");
    Answer(ex, "/probe", res, 503, "too many probes at once (--probe.max-concurrent)");
    return;
  }
  MetricSet metrics;
  ProbeOutcome outcome = RunProbe(*module, target, ex.exchange, ex.totals, metrics);
  ex.slots->release();
  ex.stats.CountProbe(outcome.seconds, outcome.reasons);
  ExpositionFormat format = FormatForAccept(req.get_header_value("Accept"));
  res.status = 200;
  res.set_content(Render(metrics, format), ContentType(format));
  ex.stats.CountRequest("/probe", 200);
}

void HandleMetrics(Exporter& ex, const httplib::Request& req, httplib::Response& res) {
  // The request is counted before the answer is made, so it shows in its own answer.
  ex.stats.CountRequest("/metrics", 200);
  ExpositionFormat format = FormatForAccept(req.get_header_value("Accept"));
  res.status = 200;
  res.set_content(Render(ex.stats.Collect(), format), ContentType(format));
}

int LoadConfiguration(Exporter& ex) {
  std::string err;
  if (ex.opt.configFile.empty()) {
    ex.modules = {InfoModule()};
  } else if (!LoadModulesFile(ex.opt.configFile, ex.modules, err)) {
    std::fprintf(stderr, "jev-exporter: %s\n", err.c_str());
    return 0;
  }
  if (!ex.opt.passwordFile.empty()) {
    if (!ReadPasswordFile(ex.opt.passwordFile, ex.fallbackPassword, err)) {
      std::fprintf(stderr, "jev-exporter: --password-file: %s\n", err.c_str());
      return 0;
    }
    ex.hasFallback = true;
  }
  for (const Module& m : ex.modules) {
    if (m.passwordFile.empty() && m.groups.empty() && !m.builtIn && !ex.hasFallback) {
      std::fprintf(stderr,
                   "jev-exporter: module '%s' names no password_file; give it one or start with "
                   "--password-file FILE\n",
                   m.name.c_str());
      return 0;
    }
  }
  ex.stateDir = ex.opt.stateDir.empty() ? DefaultStateDir() : ex.opt.stateDir;
  bool stateful = false;
  for (const Module& m : ex.modules) {
    for (const ModuleCheck& c : m.checks)
      stateful = stateful || c.options.test == "log" || c.options.changed;
  }
  if (stateful) {
    std::string dir;
    if (ex.stateDir.empty() || !ResolveStateDirectory(ex.stateDir, dir, err)) {
      std::fprintf(stderr, "jev-exporter: no state folder for the log and CRC checks: %s\n",
                   ex.stateDir.empty() ? "give --state-dir DIR" : err.c_str());
      return 0;
    }
    ex.stateDir = dir;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Exporter ex;
  int code = 0;
  if (!ParseCommandLine(argc, argv, ex.opt, code)) return code;
  std::string host, err;
  int port = 0;
  if (!ParseTarget(ex.opt.listen, 0, true, host, port, err)) {
    return UsageError("--web.listen-address: " + err);
  }
  if (host.empty()) host = "0.0.0.0";
  if (!LoadConfiguration(ex)) return 1;
  if (ex.opt.checkConfig) {
    std::printf("jev-exporter: configuration OK (%zu %s)\n", ex.modules.size(),
                ex.modules.size() == 1 ? "module" : "modules");
    return 0;
  }
  Twofish_initialise();
  ex.slots = std::make_unique<std::counting_semaphore<>>(ex.opt.maxConcurrent);

  // The signals that end the exporter are taken by a thread of their own, which stops the
  // server; every other thread keeps them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  size_t threads = static_cast<size_t>(ex.opt.maxConcurrent) + 8;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.Get("/probe", [&ex](const httplib::Request& req, httplib::Response& res) {
    HandleProbe(ex, req, res);
  });
  server.Get("/metrics", [&ex](const httplib::Request& req, httplib::Response& res) {
    HandleMetrics(ex, req, res);
  });
  server.Get("/", [&ex](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>jev-exporter</title></head><body><h1>jev-exporter</h1>"
        "<p><a href=\"metrics\">Metrics</a></p>"
        "<p>Probe: /probe?target=HOST:PORT&amp;module=NAME</p></body></html>\n",
        "text/html; charset=utf-8");
    ex.stats.CountRequest("/", 200);
  });
  // Address reuse lets a restart bind at once beside the old connections; unlike the library's
  // default of port reuse, it never lets a second exporter share the port unnoticed.
  int listening = -1;
  server.set_socket_options([&listening](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listening = sock;
  });
  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "jev-exporter: cannot listen on %s: %s\n", ex.opt.listen.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // The library listens with a backlog of 5, so a burst of scrapes would see connections
  // dropped and retried a second later; listening again only raises the backlog.
  if (listening >= 0) ::listen(listening, 1024);
  std::thread stopper([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  std::fprintf(stderr, "jev-exporter: listening on %s:%d, %zu modules\n", host.c_str(), port,
               ex.modules.size());
  bool ok = server.listen_after_bind();
  if (!ok) {
    // The server ended on its own: wake the signal thread so that it can be joined.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  return ok ? 0 : 1;
}
