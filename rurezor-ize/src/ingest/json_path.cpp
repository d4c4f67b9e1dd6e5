#include "ingest/json_path.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

std::optional<std::uint64_t> index_segment(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  for (char c : segment)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), v);
  if (ec != std::errc{} || end != segment.data() + segment.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

Expected<std::string> json_extract_path(std::string_view text, std::string_view path) {
  auto document = schema::parse_json(text);
  if (!document) {
    return std::unexpected(McpError::make(
        ErrorCode::SchemaMismatch,
        fmt::format("json_extract_path: file is not valid JSON: {}", document.error())));
  }
  Json current = std::move(*document);
  std::string prefix;
  for (const auto segment : split_path(path)) {
    auto fail = [&](std::string_view what) {
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("json_extract_path '{}': at segment '{}' (after '{}'): {}",
                                     path, segment, prefix, what)));
    };
    if (current.is_string()) {
      auto inner = schema::parse_json(current.get_ref<const std::string&>());
      if (!inner) return fail("value is a string but not valid JSON");
      current = std::move(*inner);
    }
    if (const auto index = index_segment(segment)) {
      if (!current.is_array())
        return fail(fmt::format("expected array, found {}", schema::json_kind_name(current)));
      if (*index >= current.size())
        return fail(
            fmt::format("array index {} out of bounds (length {})", *index, current.size()));
      Json next = std::move(current[static_cast<std::size_t>(*index)]);
      current = std::move(next);
    } else {
      if (!current.is_object())
        return fail(fmt::format("expected object, found {}", schema::json_kind_name(current)));
      const auto it = current.find(std::string(segment));
      if (it == current.end()) return fail("key not found in object");
      Json next = std::move(*it);
      current = std::move(next);
    }
    // The walked segments are contiguous in the path, dots included.
    prefix = std::string(
        path.substr(0, static_cast<std::size_t>(segment.data() - path.data()) + segment.size()));
  }
  if (current.is_string()) {
    if (auto inner = schema::parse_json(current.get_ref<const std::string&>()))
      current = std::move(*inner);
  }
  try {
    return current.dump();
  } catch (const std::exception& e) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError,
        fmt::format("json_extract_path: failed to serialize extracted value: {}", e.what())));
  }
}

}  // namespace rurezor::ingest
