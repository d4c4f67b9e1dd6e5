/*
 * Turns query rows into chart points grouped by series, and derives from them what the axes need.
 * `extract_points` reduces x to a number for numeric, time and categorical axes alike; a
 * category's number is its order of first appearance across all series, and its text travels in
 * the point's label. `group_categories` recovers those texts in x order, and `category_axis_label`
 * looks a text up by rounded axis position. A non-numeric y stops the extraction, whereas
 * `collect_histogram_values` skips such cells.
 */
#include "chart/points.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "chart/refusals.hpp"

namespace rurezor::chart {

namespace {

using errors::ErrorCode;
using errors::McpError;

// Text is not parsed: a string cell gives nothing even when it spells a number, and so does null.
std::optional<double> number_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::uint32_t saturating_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

}  // namespace

TimeKind XAxisKind::time_kind() const noexcept {
  if (tag == Tag::Date) return TimeKind::Date;
  if (tag == Tag::TimestampTz) return TimeKind::TimestampTz;
  return TimeKind::Timestamp;
}

Result<SeriesPoints> extract_points(const std::vector<Json>& rows, std::string_view x,
                                    std::string_view y, const std::optional<std::string>& series,
                                    XAxisKind kind) {
  SeriesPoints out;
  std::unordered_map<std::string, double> categories;
  // NULL is a category of its own, apart from any text that reads the same.
  std::optional<double> null_category;
  static const Json kNull = nullptr;
  const std::string xs(x), ys(y);
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto yit = row.find(ys);
    if (yit == row.end()) return std::unexpected(not_numeric("y", y, row));
    auto yv = number_of(*yit);
    if (!yv) return std::unexpected(not_numeric("y", y, row));
    auto xit = row.find(xs);
    // A missing x column reads as null, which is a category on a categorical axis but an error on
    // a numeric one.
    const Json& xcell = xit == row.end() ? kNull : *xit;
    const bool categorical = kind.tag == XAxisKind::Tag::Categorical;
    std::string label =
        categorical && xcell.is_null() ? std::string(kNullLabel) : value_label_text(xcell);
    double xv = 0;
    if (kind.is_time()) {
      auto parsed = parse_chart_datetime(label);
      if (!parsed) return std::unexpected(not_a_time(x, label, xcell));
      xv = parsed->seconds;
    } else if (categorical) {
      // Computed before the insertion, and ignored when the label is already known. The cells a,
      // null, b, a get 0, 1, 2, 0: at b the map holds one text and the null category adds one.
      const double next = static_cast<double>(categories.size() + (null_category ? 1 : 0));
      if (xcell.is_null()) {
        if (!null_category) null_category = next;
        xv = *null_category;
      } else {
        xv = categories.try_emplace(label, next).first->second;
      }
    } else {
      auto n = number_of(xcell);
      if (!n) return std::unexpected(not_numeric("x", x, row));
      xv = *n;
    }
    // Stays empty also when this row lacks the series column.
    std::string key;
    if (series) {
      // A NULL group is a series of its own, labelled as such: the empty key
      // stands for "no series column" and takes the y column's name.
      if (auto sit = row.find(*series); sit != row.end())
        key = sit->is_null() ? std::string("null") : value_label_text(*sit);
    }
    out[std::move(key)].push_back(ChartPoint{xv, *yv, std::move(label)});
  }
  // Reached only when no row was an object, since a bad cell has already returned its own error.
  if (out.empty())
    return std::unexpected(
        McpError::make(ErrorCode::EmptyData, "No valid data points after filtering")
            .with_suggestion("Return rows of named columns from the query, with `x` and `y` "
                             "naming two of them."));
  return out;
}

std::vector<std::pair<double, std::string>> group_categories(const SeriesPoints& points) {
  std::vector<std::pair<double, std::string>> out;
  std::unordered_map<std::uint64_t, bool> seen;
  for (const auto& [key, list] : points) {
    for (const auto& p : list) {
      // An x shared by several series is listed once, with the label met first. Comparing bit
      // patterns means only identical doubles merge.
      if (seen.emplace(std::bit_cast<std::uint64_t>(p.x), true).second)
        out.emplace_back(p.x, p.label);
    }
  }
  // Points arrive series by series, so one series may give 0 and 2 before the next gives 1.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Removes a UTC offset such as +02:00 only when every label ends in the same one; a single
// different label leaves them all whole, so no offset is lost from view.
std::vector<std::string> strip_common_offset_suffix(const std::vector<std::string>& labels) {
  if (labels.size() < 2) return labels;
  const std::string& first = labels.front();
  std::size_t start = first.rfind('+');
  if (start == std::string::npos) {
    start = first.rfind('-');
    // The hyphens of a plain date must not pass for an offset sign: in 2024-01-15 the last is at
    // index 7, while in 2024-01-15 10:00:00-05:00 it is at 19, after a digit.
    if (start == std::string::npos || start < 11 ||
        !(first[start - 1] >= '0' && first[start - 1] <= '9'))
      return labels;
  }
  if (first.size() - start != 6) return labels;
  const std::string_view suffix = std::string_view(first).substr(start);
  for (const auto& l : labels)
    if (l.size() < 6 || !std::string_view(l).ends_with(suffix)) return labels;
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& l : labels) out.push_back(l.substr(0, l.size() - 6));
  return out;
}

std::int64_t round_to_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2^63, the first double past the int64 range; casting such a value would be
  // undefined, so it is clamped.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Position 1.4 gives the label at index 1; a position that rounds outside the list gives an empty
// text.
std::string category_axis_label(const std::vector<std::string>& labels, double v) {
  const std::int64_t i = round_to_i64(v);
  if (i < 0 || static_cast<std::uint64_t>(i) >= labels.size()) return {};
  return labels[static_cast<std::size_t>(i)];
}

std::vector<double> collect_histogram_values(const std::vector<Json>& rows,
                                             std::string_view column) {
  std::vector<double> out;
  const std::string c(column);
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto it = row.find(c);
    if (it == row.end()) continue;
    if (auto n = number_of(*it)) out.push_back(*n);
  }
  return out;
}

Bounds point_bounds(const SeriesPoints& points) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Bounds b{kInf, -kInf, kInf, -kInf};
  for (const auto& [key, list] : points) {
    for (const auto& p : list) {
      if (p.x < b.x_min) b.x_min = p.x;
      if (p.x > b.x_max) b.x_max = p.x;
      if (p.y < b.y_min) b.y_min = p.y;
      if (p.y > b.y_max) b.y_max = p.y;
    }
  }
  // Ensures a range of nonzero width for mapping to pixels. With no points the untouched
  // infinities become 0 to 1, and a constant y of 5 becomes 5 to 6.
  auto fix = [](double& lo, double& hi) {
    if (!std::isfinite(lo)) lo = 0;
    if (!std::isfinite(hi)) hi = 1;
    if (std::fabs(hi - lo) < 1e-12) hi = lo + 1;
  };
  fix(b.x_min, b.x_max);
  fix(b.y_min, b.y_max);
  return b;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  // Counts the bytes that start a UTF-8 character, skipping continuation bytes, so é counts once
  // though it takes two.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t category_label_count(const std::vector<std::string>& labels, std::uint32_t width) {
  if (labels.size() < 2) return labels.size();
  std::size_t longest = 0;
  for (const auto& l : labels) longest = std::max(longest, char_count(l));
  // Allows 7 pixels a character plus a gap of 10, so the divisor is never zero. A longest label of
  // 10 characters needs 80 pixels, and a width of 600 then fits 7 labels; at least two are kept
  // however narrow the chart.
  const std::uint32_t per = saturating_u32(static_cast<std::uint64_t>(longest) * 7 + 10);
  const std::size_t fit = std::max<std::size_t>(2, width / per);
  return std::min(labels.size(), fit);
}

}  // namespace rurezor::chart
