// Metric families and their rendering in the two exposition formats Prometheus reads: the
// classic text format and OpenMetrics, which the server asks for in its Accept header.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class MetricType { kGauge, kCounter, kHistogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string suffix;  // "" for gauges, "_total" for counters, "_bucket", "_sum", "_count"
  Labels labels;
  double value = 0;
};

// A family is named without the "_total" of its counter samples.
struct MetricFamily {
  std::string name;
  MetricType type = MetricType::kGauge;
  std::string help;
  std::vector<Sample> samples;
};

// The families of one answer, in the order they were first named; samples of the same family
// stay together, as OpenMetrics requires.
class MetricSet {
 public:
  // Adds a sample to the family name (created with type and help on first use).
  void Add(const std::string& name, MetricType type, const std::string& help, Labels labels,
           double value, const std::string& suffix = "");
  void AddGauge(const std::string& name, const std::string& help, Labels labels, double value) {
    Add(name, MetricType::kGauge, help, std::move(labels), value);
  }
  void AddCounter(const std::string& name, const std::string& help, Labels labels, double value) {
    Add(name, MetricType::kCounter, help, std::move(labels), value, "_total");
  }
  // A histogram from cumulative bucket counts (one per upper bound, +Inf added), sum and count.
  void AddHistogram(const std::string& name, const std::string& help,
                    const std::vector<double>& bounds, const std::vector<long long>& cumulative,
                    double sum, long long count);
  const std::vector<MetricFamily>& Families() const { return families_; }

 private:
  std::vector<MetricFamily> families_;
};

enum class ExpositionFormat { kText, kOpenMetrics };

// The format an Accept header asks for: OpenMetrics when it names application/openmetrics-text.
ExpositionFormat FormatForAccept(const std::string& accept);
// The Content-Type of format.
const char* ContentType(ExpositionFormat format);
// The whole answer body, HELP and TYPE before each family ("# EOF" last in OpenMetrics).
std::string Render(const MetricSet& set, ExpositionFormat format);
// A number as the formats write it: shortest round-trip form, NaN, +Inf, -Inf.
std::string FormatValue(double v);
