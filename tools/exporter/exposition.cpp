#include "exposition.h"

#include <charconv>
#include <cmath>

namespace {

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kGauge:
      break;
  }
  return "gauge";
}

// Label values escape backslash, double quote and line feed in both formats; HELP texts escape
// backslash and line feed, and OpenMetrics the double quote too.
std::string Escaped(const std::string& s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

void AppendSample(std::string& out, const std::string& name, const Sample& s) {
  out += name;
  out += s.suffix;
  if (!s.labels.empty()) {
    out += '{';
    for (size_t i = 0; i < s.labels.size(); ++i) {
      if (i > 0) out += ',';
      out += s.labels[i].first;
      out += "=\"";
      out += Escaped(s.labels[i].second, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(s.value);
  out += '\n';
}

}  // namespace

void MetricSet::Add(const std::string& name, MetricType type, const std::string& help,
                    Labels labels, double value, const std::string& suffix) {
  MetricFamily* family = nullptr;
  for (MetricFamily& f : families_) {
    if (f.name == name) family = &f;
  }
  if (family == nullptr) {
    families_.push_back(MetricFamily{name, type, help, {}});
    family = &families_.back();
  }
  family->samples.push_back(Sample{suffix, std::move(labels), value});
}

void MetricSet::AddHistogram(const std::string& name, const std::string& help,
                             const std::vector<double>& bounds,
                             const std::vector<long long>& cumulative, double sum,
                             long long count) {
  for (size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
    Add(name, MetricType::kHistogram, help, {{"le", FormatValue(bounds[i])}},
        static_cast<double>(cumulative[i]), "_bucket");
  }
  Add(name, MetricType::kHistogram, help, {{"le", "+Inf"}}, static_cast<double>(count), "_bucket");
  Add(name, MetricType::kHistogram, help, {}, sum, "_sum");
  Add(name, MetricType::kHistogram, help, {}, static_cast<double>(count), "_count");
}

ExpositionFormat FormatForAccept(const std::string& accept) {
  return accept.find("application/openmetrics-text") != std::string::npos
             ? ExpositionFormat::kOpenMetrics
             : ExpositionFormat::kText;
}

const char* ContentType(ExpositionFormat format) {
  return format == ExpositionFormat::kOpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string Render(const MetricSet& set, ExpositionFormat format) {
  bool om = format == ExpositionFormat::kOpenMetrics;
  std::string out;
  for (const MetricFamily& f : set.Families()) {
    if (f.samples.empty()) continue;
    // The classic format names a counter by its sample name; OpenMetrics by the family's.
    std::string described = f.name;
    if (f.type == MetricType::kCounter && !om) described += "_total";
    out += "# HELP " + described + " " + Escaped(f.help, om) + "\n";
    out += "# TYPE " + described + " " + TypeName(f.type) + "\n";
    for (const Sample& s : f.samples) AppendSample(out, f.name, s);
  }
  if (om) out += "# EOF\n";
  return out;
}
