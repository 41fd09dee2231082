#pragma once
// The Prometheus text exposition format (version 0.0.4): metric families
// with their HELP and TYPE lines and labelled samples. Pure; knows nothing
// of what is measured.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivel::http {

// The Content-Type of the format.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;  // name, value; written in this order
  double value = 0;
};

struct MetricFamily {
  std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*
  std::string help;
  std::string type;  // "gauge" or "counter"
  std::vector<Sample> samples;
};

// A label value as the format quotes it: backslash, double quote and line
// feed escaped; bytes that are not UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view value);
// A sample value: integers exactly (no exponent up to 2^53), other numbers
// in the shortest form that reads back the same, "NaN", "+Inf", "-Inf".
std::string FormatSampleValue(double value);
// All families in the given order, each HELP and TYPE line before its
// samples; a family without samples is left out. Ends with a line feed.
std::string WritePrometheus(const std::vector<MetricFamily>& families);

}  // namespace tivel::http
