/*
 * Writes metric families as Prometheus text. WriteText emits a HELP and a TYPE line for each
 * family that has samples, then the lines built by AppendSeries, with floating-point values from
 * FormatFloat. Families and samples come out in the order given, so sorting is up to the caller.
 * The functions keep no state between calls.
 */
#include <charconv>
#include <cmath>

#include "platform/metrics/metrics.h"

namespace vexmor::metrics {

namespace {

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

// Inside a quoted label value the quote must be escaped; help text runs to the end of its line, so
// there only backslash and newline need it.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// extra_name adds one label after the others, used for le. Its value is written without escaping,
// so it must not hold quotes, backslashes or newlines.
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, std::string_view extra_name, std::string_view extra_value,
                  std::string_view value) {
  out.append(name).append(suffix);
  if (!labels.empty() || !extra_name.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(l.name).append("=\"");
      AppendEscaped(out, l.value, true);
      out.push_back('"');
    }
    if (!extra_name.empty()) {
      if (!first) out.push_back(',');
      out.append(extra_name).append("=\"").append(extra_value).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value).push_back('\n');
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest shortest-form double takes 24 characters, such as -1.7976931348623157e+308, so
  // to_chars cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // Shortest digits d1[.d2...] and the decimal exponent, to apply Go's %g rule: exponent form when
  // the exponent is below -4 or at least 6 (the precision Go uses for shortest output).
  const size_t e = sci.find('e');
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (exp < -4 || exp >= 6) return std::string(sci);  // to_chars already writes Go's "1e+06" form
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  const int dp = exp + 1;  // digits before the decimal point
  const int nd = static_cast<int>(digits.size());
  // 0.025 arrives as 2.5e-02: digits are 25 and dp is -1, so one zero goes in after "0.".
  if (dp <= 0) {
    out.append("0.").append(static_cast<size_t>(-dp), '0').append(digits);
  } else if (dp >= nd) {
    // 10 arrives as 1e+01: one digit and dp 2, so one zero is added. Zero itself has dp 1 and
    // stays "0".
    out.append(digits).append(static_cast<size_t>(dp - nd), '0');
  } else {
    // 2.5 has digits 25 and dp 1, so the point goes back after the first digit.
    out.append(digits, 0, static_cast<size_t>(dp)).push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.metrics.empty()) continue;
    out.append("# HELP ").append(f.name).push_back(' ');
    AppendEscaped(out, f.help, false);
    out.append("\n# TYPE ").append(f.name).push_back(' ');
    out.append(TypeName(f.type)).push_back('\n');
    for (const auto& s : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        AppendSeries(out, f.name, "", s.labels, "", "", FormatFloat(s.value));
        continue;
      }
      for (const auto& b : s.buckets) {
        AppendSeries(out, f.name, "_bucket", s.labels, "le", FormatFloat(b.upper_bound),
                     std::to_string(b.cumulative_count));
      }
      // Built from the total count rather than from s.buckets, so it includes observations above
      // the last bound and equals _count.
      AppendSeries(out, f.name, "_bucket", s.labels, "le", "+Inf", std::to_string(s.count));
      AppendSeries(out, f.name, "_sum", s.labels, "", "", FormatFloat(s.sum));
      AppendSeries(out, f.name, "_count", s.labels, "", "", std::to_string(s.count));
    }
  }
  return out;
}

}  // namespace vexmor::metrics
