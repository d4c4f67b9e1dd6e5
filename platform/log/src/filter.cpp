/*
 * Turns a comma-separated filter text into a default level plus a list of per-target directives,
 * and looks up the level for a target in them. Parsing is all or nothing: one malformed part
 * rejects the whole text, so a caller can fall back to another filter. Lookup scans the directives
 * in the order they were written.
 */
#include "platform/log/filter.hpp"

#include <algorithm>
#include <cctype>

namespace platform::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Ignores case. An empty result is not always an error, since parse then tries a bare word as a
// target.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// "orvandb_mcp" covers itself and "orvandb_mcp::…", not "orvandb_mcpx".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    // Empty parts are skipped, so doubled or trailing commas do no harm. Text with nothing but
    // empty parts is refused at the end.
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried first, so a bare "debug" sets the default and cannot name a target. A
        // later bare level replaces an earlier one.
        if (auto level = parse_level(part)) {
          filter.default_level_ = *level;
        } else if (valid_target(part)) {
          filter.directives_.push_back({std::string(part), spdlog::level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        // Only the first equals sign splits, so "a=b=info" fails because "b=info" is no level.
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

spdlog::level::level_enum LevelFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // With >=, the later of two directives for the same target wins.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : default_level_;
}

}  // namespace platform::log
