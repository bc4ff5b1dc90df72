/*
 * Turns scenario results into the table and the JSON text. attachLimits changes the results in
 * place, copying medians from the result named "limits" onto the matching figures of the others;
 * formatTable and formatJson only read. Run attachLimits first, or figures that carry no limit yet
 * show none. Both formatters take medians, goals met and fractions of the limit from the same
 * functions, so the two outputs rest on the same values and differ only in rounding and layout.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace bench {
namespace {

// Decimals shrink as the magnitude grows: 3.14159 gives "3.14", 42.37 gives "42.4" and 314.2 gives
// "314". The size test uses the absolute value, so a negative number gets the same precision.
std::string number(double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
  } else if (magnitude >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
  } else if (magnitude >= 10) {
    std::snprintf(buf, sizeof buf, "%.1f", value);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", value);
  }
  // Thousands separators for the big rates, so 5000000 reads at a glance.
  const std::string text = buf;
  // Without a point find returns npos, and min then makes the whole text the integer part.
  const size_t integerEnd = std::min(text.find('.'), text.size());
  const size_t integerStart = text[0] == '-' ? 1 : 0;
  std::string grouped = text.substr(0, integerStart);
  for (size_t i = integerStart; i < integerEnd; ++i) {
    // A comma goes in where a multiple of three integer digits is still to come: for "5000000"
    // that is before index 1 (six left) and index 4 (three left), giving "5,000,000". The first
    // test keeps "123" from becoming ",123".
    if (i > integerStart && (integerEnd - i) % 3 == 0) grouped += ',';
    grouped += text[i];
  }
  return grouped + text.substr(integerEnd);
}

// The sign follows the goal's own direction, not the figure's. A Lower goal of 10 reads "<= 10.0",
// a Higher one of 5e6 reads ">= 5,000,000".
std::string goalText(const Figure& figure) {
  if (!figure.goal) return "";
  return (figure.goal->better == Better::Higher ? ">= " : "<= ") + number(figure.goal->bound);
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string jsonNumber(double value) {
  // JSON has no spelling for NaN or infinity, so both become null.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Six significant digits: 1234567 is written as 1.23457e+06, which is still a valid JSON number.
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return buf;
}

// The member pointer picks the field, so one loop serves all three costs. Values stay in round
// order.
std::vector<double> costColumn(const ScenarioResult& result, double RoundCost::*field) {
  std::vector<double> values;
  for (const RoundCost& cost : result.costs) values.push_back(cost.*field);
  return values;
}

struct Column {
  std::string title;
  bool left;
};

std::string pad(const std::string& text, size_t width, bool left) {
  // Width in code points: the texts are ASCII but for the micro sign.
  size_t length = 0;
  // In UTF-8 the second and later bytes of a character have the form 10xxxxxx; leaving them out
  // counts each character once.
  for (char c : text) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  // The comparison comes first because an unsigned subtraction would wrap to a huge fill. Text
  // wider than the column is never cut.
  const std::string fill(width > length ? width - length : 0, ' ');
  return left ? text + fill : fill + text;
}

}  // namespace

void attachLimits(std::vector<ScenarioResult>& results) {
  const ScenarioResult* limits = nullptr;
  for (const ScenarioResult& result : results) {
    if (result.name == "limits") limits = &result;
  }
  if (limits == nullptr) return;
  for (ScenarioResult& result : results) {
    if (&result == limits) continue;
    for (Figure& figure : result.figures) {
      for (const Figure& limit : limits->figures) {
        // The match is on the full text, such as "ping: ping round trip p50", so renaming a
        // scenario or figure on one side silently drops its limit. A limit without rounds has no
        // median and is passed over.
        if (limit.name != result.name + ": " + figure.name || limit.rounds.empty()) continue;
        const double value = medianOf(limit.rounds);
        // For a rate the lower limit is the tighter, for a time the higher one: of the rates 900
        // and 700, 700 stays. On a tie the limit already there is kept.
        const bool tighter = !figure.limit || (figure.better == Better::Higher ? value < *figure.limit
                                                                               : value > *figure.limit);
        if (tighter) {
          figure.limit = value;
          figure.limitName = limit.limitName;
        }
      }
    }
  }
}

std::string formatTable(const std::vector<ScenarioResult>& results) {
  // The rows below are filled by position, row[0] to row[10], so a column added or moved here
  // needs the same change there.
  const std::vector<Column> columns = {{"scenario", true},      {"figure", true},
                                       {"median", false},       {"unit", true},
                                       {"goal", false},         {"met", true},
                                       {"limit", false},        {"of limit", false},
                                       {"agent CPU ms", false}, {"agent peak RSS MiB", false},
                                       {"client CPU ms", false}};
  std::vector<std::vector<std::string>> rows;
  for (const ScenarioResult& result : results) {
    bool first = true;
    for (const Figure& figure : result.figures) {
      std::vector<std::string> row(columns.size());
      row[0] = first ? result.name : "";
      // The figures of "limits" are limits themselves, so their kind goes in brackets after the
      // name instead of in the limit column.
      row[1] = result.name == "limits" ? figure.name + " [" + figure.limitName + "]" : figure.name;
      row[2] = figure.rounds.empty() ? "n/a" : number(medianOf(figure.rounds));
      row[3] = figure.unit;
      row[4] = goalText(figure);
      if (std::optional<bool> met = goalMet(figure)) row[5] = *met ? "yes" : "NO";
      if (figure.limit) row[6] = number(*figure.limit) + " " + figure.limitName;
      if (std::optional<double> fraction = fractionOfLimit(figure)) row[7] = number(*fraction * 100) + "%";
      // Costs belong to the whole scenario, so they stand only on its first row. Each is a median
      // of its own, and the three may come from different rounds.
      if (first && !result.costs.empty() && result.name != "limits") {
        row[8] = number(medianOf(costColumn(result, &RoundCost::agentCpuMs)));
        row[9] = number(medianOf(costColumn(result, &RoundCost::agentPeakRssMiB)));
        row[10] = number(medianOf(costColumn(result, &RoundCost::clientCpuMs)));
      }
      rows.push_back(row);
      first = false;
    }
  }
  std::vector<size_t> widths;
  for (const Column& column : columns) widths.push_back(column.title.size());
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], pad(row[i], 0, true).size());
  }
  std::ostringstream out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i)
      out << (i == 0 ? "" : "  ") << pad(cells[i], widths[i], columns[i].left);
    out << "\n";
  };
  std::vector<std::string> titles;
  for (const Column& column : columns) titles.push_back(column.title);
  line(titles);
  for (const auto& row : rows) line(row);
  // Errors follow the table, so a scenario that failed before it had figures, and so has no row,
  // is still reported.
  for (const ScenarioResult& result : results) {
    if (!result.error.empty()) out << "FAILED " << result.name << ": " << result.error << "\n";
  }
  return out.str();
}

std::string formatJson(const std::vector<ScenarioResult>& results, bool quick, int rounds) {
  std::ostringstream out;
  out << "{\"quick\":" << (quick ? "true" : "false") << ",\"rounds\":" << rounds << ",\"scenarios\":[";
  for (size_t s = 0; s < results.size(); ++s) {
    const ScenarioResult& result = results[s];
    out << (s == 0 ? "" : ",") << "{\"name\":" << jsonString(result.name)
        << ",\"error\":" << (result.error.empty() ? "null" : jsonString(result.error));
    // The same test as in the table; here the cost keys are left out altogether rather than set to
    // null.
    if (!result.costs.empty() && result.name != "limits") {
      out << ",\"agent_cpu_ms\":" << jsonNumber(medianOf(costColumn(result, &RoundCost::agentCpuMs)))
          << ",\"agent_peak_rss_mib\":"
          << jsonNumber(medianOf(costColumn(result, &RoundCost::agentPeakRssMiB)))
          << ",\"client_cpu_ms\":" << jsonNumber(medianOf(costColumn(result, &RoundCost::clientCpuMs)));
    }
    out << ",\"figures\":[";
    for (size_t f = 0; f < result.figures.size(); ++f) {
      const Figure& figure = result.figures[f];
      out << (f == 0 ? "" : ",") << "{\"name\":" << jsonString(figure.name)
          << ",\"unit\":" << jsonString(figure.unit)
          << ",\"median\":" << (figure.rounds.empty() ? "null" : jsonNumber(medianOf(figure.rounds)))
          << ",\"rounds\":[";
      // The raw rounds go out beside the median, so a reader can see the spread.
      for (size_t r = 0; r < figure.rounds.size(); ++r)
        out << (r == 0 ? "" : ",") << jsonNumber(figure.rounds[r]);
      out << "]";
      if (figure.goal) {
        out << ",\"goal\":{\"" << (figure.goal->better == Better::Higher ? "at_least" : "at_most")
            << "\":" << jsonNumber(figure.goal->bound)
            << ",\"met\":" << (goalMet(figure).value_or(false) ? "true" : "false") << "}";
      }
      if (figure.limit) {
        out << ",\"limit\":{\"name\":" << jsonString(figure.limitName)
            << ",\"value\":" << jsonNumber(*figure.limit);
        if (std::optional<double> fraction = fractionOfLimit(figure))
          out << ",\"fraction\":" << jsonNumber(*fraction);
        out << "}";
      } else if (!figure.limitName.empty()) {
        out << ",\"limit_kind\":" << jsonString(figure.limitName);
      }
      out << "}";
    }
    out << "]}";
  }
  out << "]}\n";
  return out.str();
}

}  // namespace bench
