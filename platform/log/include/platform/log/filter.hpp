#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace platform::log {

/// A level filter of the form "level,target=level,…": a bare level sets the
/// default, a "target=level" pair the level of that target and everything under
/// it ("orvandb_mcp" covers "orvandb_mcp::engine"); a bare target enables all
/// of its levels. The longest matching target wins. A filter made without
/// text shows errors only.
class LevelFilter {
 public:
  /// Parses a filter text; nothing when any directive is malformed.
  static std::optional<LevelFilter> parse(std::string_view text);

  /// The lowest level shown for a target.
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum default_level_ = spdlog::level::err;
  std::vector<Directive> directives_;
};

}  // namespace platform::log
