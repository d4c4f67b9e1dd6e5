// The ways a tool can land rows in its target table, read once from the
// call's `mode` text. Every tool that takes a mode reads it here, against the
// words that tool knows; any other text is refused before anything runs.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "errors/mcp_error.hpp"

namespace rurezor::ingest {

enum class LoadMode : std::uint8_t {
  Create,   // the target must not exist yet
  Replace,  // the target is dropped and made anew
  Append,   // rows are added to the existing target
  Merge,    // rows replace those with the same key, the rest are added
};

/// "create", "replace", "append" or "merge": the word a caller writes.
[[nodiscard]] std::string_view to_string(LoadMode mode) noexcept;

/// The mode named by `text` among `accepted`, compared byte for byte (no
/// case folding, no trimming). Absent text is `fallback`. Any other text is
/// INVALID_ARGUMENT "{tool} mode '{text}' is not supported. Use 'a', 'b', or
/// 'c'.", the accepted words in the order given.
[[nodiscard]] std::expected<LoadMode, errors::McpError> parse_load_mode(
    std::string_view tool, std::optional<std::string_view> text,
    std::initializer_list<LoadMode> accepted, LoadMode fallback = LoadMode::Replace);

}  // namespace rurezor::ingest
