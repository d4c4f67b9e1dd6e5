/*
 * Turns a load mode into its word and a caller's word back into a mode. Parsing compares against
 * `to_string`, so the words accepted and the words listed in the refusal cannot drift apart.
 */
#include "ingest/load_mode.hpp"

#include <fmt/format.h>

#include <string>

namespace rurezor::ingest {

std::string_view to_string(LoadMode mode) noexcept {
  switch (mode) {
    case LoadMode::Create:
      return "create";
    case LoadMode::Append:
      return "append";
    case LoadMode::Merge:
      return "merge";
    case LoadMode::Replace:
      break;
  }
  return "replace";
}

std::expected<LoadMode, errors::McpError> parse_load_mode(std::string_view tool,
                                                          std::optional<std::string_view> text,
                                                          std::initializer_list<LoadMode> accepted,
                                                          LoadMode fallback) {
  if (!text) return fallback;
  for (const LoadMode mode : accepted)
    if (*text == to_string(mode)) return mode;
  std::string words;
  std::size_t i = 0;
  for (const LoadMode mode : accepted) {
    // The separator goes before every word but the first. Two words read "'append' or 'merge'";
    // with three, the last has i = 2 and i + 1 == 3, giving "'create', 'append', or 'merge'".
    if (i > 0) words += accepted.size() == 2 ? " or " : (i + 1 == accepted.size() ? ", or " : ", ");
    words += fmt::format("'{}'", to_string(mode));
    ++i;
  }
  return std::unexpected(errors::McpError::make(
      errors::ErrorCode::InvalidArgument,
      fmt::format("{} mode '{}' is not supported. Use {}.", tool, *text, words)));
}

}  // namespace rurezor::ingest
