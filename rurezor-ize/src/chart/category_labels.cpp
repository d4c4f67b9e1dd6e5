#include "chart/category_labels.hpp"

#include <algorithm>
#include <cmath>

namespace rurezor::chart {

namespace {

// Neighbouring level labels keep this much apart; turned ones keep
// kTurnedGap beside their line height.
constexpr double kLabelGap = 4;
constexpr double kTurnedGap = 2;

// Words onto at most two lines no wider than `max_width`; empty when a
// word alone is wider.
std::vector<std::string> wrap_two(const std::string& text, double max_width,
                                  const std::function<double(std::string_view)>& width) {
  if (width(text) <= max_width) return {text};
  std::vector<std::size_t> spaces;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == ' ') spaces.push_back(i);
  // The break that leaves the wider line narrowest.
  std::vector<std::string> best;
  double best_w = max_width;
  for (std::size_t at : spaces) {
    std::string a = text.substr(0, at), b = text.substr(at + 1);
    if (a.empty() || b.empty()) continue;
    const double w = std::max(width(a), width(b));
    if (w <= best_w) {
      best_w = w;
      best = {std::move(a), std::move(b)};
    }
  }
  return best;
}

}  // namespace

std::string shorten_to(const std::string& text, double max_width,
                       const std::function<double(std::string_view)>& width) {
  if (width(text) <= max_width) return text;
  std::vector<std::size_t> starts;  // the byte where each character starts
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  const std::size_t chars = starts.size();
  static constexpr std::string_view kEllipsis = "…";
  // The cut is in the middle: labels that share a beginning (or an end)
  // keep what tells them apart.
  auto kept = [&](std::size_t k) {
    const std::size_t head = (k + 1) / 2, tail = k / 2;
    std::string a = text.substr(0, head < chars ? starts[head] : text.size());
    while (!a.empty() && a.back() == ' ') a.pop_back();
    std::string b = tail == 0 ? std::string() : text.substr(starts[chars - tail]);
    while (!b.empty() && b.front() == ' ') b.erase(0, 1);
    return a + std::string(kEllipsis) + b;
  };
  std::size_t lo = 0, hi = chars - 1;  // characters kept
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (width(kept(mid)) <= max_width)
      lo = mid;
    else
      hi = mid - 1;
  }
  return kept(lo);
}

CategoryLabels lay_out_category_labels(const std::vector<std::string>& labels,
                                       const CategoryLabelRoom& room,
                                       const std::function<double(std::string_view)>& width) {
  CategoryLabels out;
  const double pitch = room.line_height + kTurnedGap;
  out.capacity = room.slot > 0 ? static_cast<std::size_t>(std::floor(
                                     room.slot * static_cast<double>(labels.size()) / pitch))
                               : 0;
  // Level, one or two lines each.
  std::size_t most_lines = 1;
  bool level = true;
  for (const auto& l : labels) {
    auto lines = wrap_two(l, room.slot - kLabelGap, width);
    if (lines.empty()) {
      level = false;
      break;
    }
    most_lines = std::max(most_lines, lines.size());
    out.lines.push_back(std::move(lines));
  }
  if (level) {
    out.mode = CategoryLabels::Mode::Level;
    out.depth = room.gap + room.line_height * static_cast<double>(most_lines);
    return out;
  }
  out.lines.clear();
  if (room.slot < pitch) {
    out.mode = CategoryLabels::Mode::TooMany;
    out.short_by = (pitch - room.slot) * static_cast<double>(labels.size());
    return out;
  }
  out.mode = CategoryLabels::Mode::Turned;
  double longest = 0;
  for (const auto& l : labels) {
    std::string s = shorten_to(l, room.max_length, width);
    if (s != l) ++out.shortened;
    longest = std::max(longest, width(s));
    out.lines.push_back({std::move(s)});
  }
  out.depth = room.gap + longest;
  return out;
}

}  // namespace rurezor::chart
