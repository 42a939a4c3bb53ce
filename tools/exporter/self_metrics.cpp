#include "self_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

const std::vector<double> kProbeBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                           1,     2.5,  5,     10,   30,  60};

namespace {

double Num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// The process metrics as every Prometheus exporter names them, from /proc/self.
void AddProcessMetrics(MetricSet& out) {
  std::ifstream statFile("/proc/self/stat");
  std::string stat;
  std::getline(statFile, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3, utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return;
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  double cpu = (Num(f[11]) + Num(f[12])) / tick;
  out.AddCounter("process_cpu_seconds", "Total user and system CPU time spent in seconds.", {},
                 cpu);
  out.AddGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}, Num(f[20]));
  out.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.", {},
               Num(f[21]) * page);
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);) {
    if (line.rfind("btime ", 0) == 0) {
      double boot = Num(line.substr(6));
      out.AddGauge("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", {},
                   boot + Num(f[19]) / tick);
    }
  }
  long long fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++fds;
    }
    ::closedir(d);
    out.AddGauge("process_open_fds", "Number of open file descriptors.", {},
                 static_cast<double>(fds - 1));  // less the one reading the folder
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.AddGauge("process_max_fds", "Maximum number of open file descriptors.", {},
                 static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace

ExporterStats::ExporterStats() : buckets_(kProbeBuckets.size(), 0) {}

void ExporterStats::CountRequest(const std::string& endpoint, int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_[{endpoint, code}];
}

void ExporterStats::CountProbe(double seconds, const std::vector<std::string>& reasons) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < kProbeBuckets.size(); ++i) {
    if (seconds <= kProbeBuckets[i]) ++buckets_[i];
  }
  sum_ += seconds;
  ++count_;
  for (const std::string& r : reasons) ++failures_[r];
}

void ExporterStats::CountProbeFailure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++failures_[reason];
}

MetricSet ExporterStats::Collect() {
  MetricSet out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, n] : requests_) {
      out.AddCounter("jev_exporter_http_requests", "HTTP requests answered, by endpoint and code.",
                     {{"endpoint", key.first}, {"code", std::to_string(key.second)}},
                     static_cast<double>(n));
    }
    for (const auto& [reason, n] : failures_) {
      out.AddCounter("jev_exporter_probe_failures", "Failed checks and refused probes, by reason.",
                     {{"reason", reason}}, static_cast<double>(n));
    }
    out.AddHistogram("jev_exporter_probe_duration_seconds", "Duration of the probes.",
                     kProbeBuckets, buckets_, sum_, count_);
  }
  AddProcessMetrics(out);
  return out;
}
