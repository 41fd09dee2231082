/*
 * Turns metric families into the text a Prometheus scraper reads. WritePrometheus walks the
 * families once and appends to a single string, passing label values through EscapeLabelValue and
 * numbers through FormatSampleValue. Metric and label names are written as given, so callers must
 * supply valid ones.
 */
#include "livetv/prometheus.hpp"

#include <cmath>

#include "util/json.hpp"

namespace tivel::http {

namespace {

// HELP text escapes only backslash and line feed.
std::string escapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    char32_t cp = 0;
    // ASCII skips the decoder. A length of 0 replaces one byte and moves on by one, so a stray
    // 0xFF between two letters leaves both letters intact.
    const std::size_t n = static_cast<unsigned char>(c) < 0x80 ? 1 : json::ValidUtf8At(value, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.append(value.substr(i, n));
    i += n;
  }
  return out;
}

std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Up to 2^53 a double holds integers exactly and the cast cannot overflow: 3.0 gives "3" and
  // -0.0 gives "0", while 0.5 goes to FormatNumber.
  if (value == std::floor(value) && std::fabs(value) <= 9007199254740992.0)
    return std::to_string(static_cast<long long>(value));
  return json::FormatNumber(value);
}

std::string WritePrometheus(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + escapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + " " + f.type + "\n";
    for (const auto& s : f.samples) {
      out += f.name;
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += s.labels[i].first + "=\"" + EscapeLabelValue(s.labels[i].second) + "\"";
        }
        out += '}';
      }
      out += ' ' + FormatSampleValue(s.value) + '\n';
    }
  }
  return out;
}

}  // namespace tivel::http
