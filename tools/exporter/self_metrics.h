// The exporter's own metrics for /metrics: requests by endpoint and code, probe failures by
// reason, a histogram of probe durations, and the process's CPU, memory and descriptors.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exposition.h"

class ExporterStats {
 public:
  ExporterStats();
  void CountRequest(const std::string& endpoint, int code);
  // One finished probe: its duration, and the reason of each failed check.
  void CountProbe(double seconds, const std::vector<std::string>& reasons);
  // A probe that did not run (no slot in time, bad request): counted under reason.
  void CountProbeFailure(const std::string& reason);
  MetricSet Collect();

 private:
  std::mutex mutex_;
  // guarded by mutex_:
  std::map<std::pair<std::string, int>, long long> requests_;
  std::map<std::string, long long> failures_;
  std::vector<long long> buckets_;
  double sum_ = 0;
  long long count_ = 0;
};

// The upper bounds of the probe duration histogram, in seconds.
extern const std::vector<double> kProbeBuckets;
