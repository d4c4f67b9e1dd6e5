// Routing a tool call to a database: resolving the caller's name to an alias
// and scoping the connection's search path for the length of the call.
#include <fmt/format.h>

#include "engine/routing.hpp"

#include "engine/engine.hpp"
#include "errors/logged_error.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"

namespace rurezor::engine {
namespace {

using errors::ErrorCode;

// Unicode White_Space, as UTF-8 sequences, for trimming a database name.
bool white_space_at(std::string_view s, std::size_t pos, std::size_t& size) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) {
    size = 1;
    return true;
  }
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kMulti) {
    if (s.substr(pos, w.size()) == w) {
      size = w.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && white_space_at(s, 0, n)) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    // A trailing sequence is at most three bytes long.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (white_space_at(s, s.size() - len, n) && n == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

std::string set_search_path_sql(std::string_view alias) {
  return fmt::format("SET schema_search_path = {}", orvandb::names::quote_literal(alias));
}

}  // namespace

DatabaseTarget DatabaseTarget::parse(std::optional<std::string_view> text) {
  if (!text) return primary();
  const std::string lower = ascii_lower(trim_white_space(*text));
  if (lower.empty() || lower == kLocalWord) return primary();
  if (lower == kPersistentAlias) return persistent();
  return DatabaseTarget(Kind::Named, lower);
}

DatabaseTarget DatabaseTarget::from_arguments(const std::optional<std::string>& database,
                                              std::optional<bool> persist) {
  if (database) return parse(*database);
  return persist.value_or(false) ? persistent() : primary();
}

std::string DatabaseTarget::alias(std::string_view primary_alias) const {
  switch (kind_) {
    case Kind::Primary:
      return std::string(primary_alias);
    case Kind::Persistent:
      return std::string(kPersistentAlias);
    case Kind::Named:
      break;
  }
  return name_;
}

Expected<std::string> Engine::resolve_database(const DatabaseTarget& target) const {
  if (target.is_persistent() && missing_persistent_)
    return std::unexpected(McpError::make(
        ErrorCode::InvalidArgument,
        fmt::format("no persistent database in this session \xE2\x80\x94 {} does not exist, and a "
                    "--read-only session creates none",
                    missing_persistent_->string())));
  if (target.is_persistent() && !persistent_path_)
    return std::unexpected(McpError::make(ErrorCode::InvalidArgument,
                                          "no persistent database in this session \xE2\x80\x94 "
                                          "rurezor-ize was started with --ephemeral-only"));
  return target.alias(primary_alias());
}

Expected<void> Engine::reset_search_path() {
  // Home and current both back to the primary, as the session was opened.
  // Sent only when something since the last time may have moved them (see
  // apply_setting): a closed or talking connection, or any statement but a
  // plain query, such as an `execute` call's own SET.
  if (auto r = connection().apply_setting(home_search_path_); !r)
    return std::unexpected(to_mcp_error(std::move(r).error()));
  return {};
}

Expected<SearchPathGuard> Engine::scope_search_path(std::string_view alias) {
  std::string primary = primary_alias_;
  if (auto r = connection().execute_command(set_search_path_sql(alias)); !r)
    return std::unexpected(to_mcp_error(std::move(r).error()));
  return SearchPathGuard(*this, std::move(primary));
}

SearchPathGuard::~SearchPathGuard() {
  if (!engine_) return;
  if (auto r = engine_->connection().execute_command(set_search_path_sql(primary_)); !r) {
    const McpError error = to_mcp_error(std::move(r).error());
    platform::log::get("orvandb_mcp::engine")
        ->warn(
            "failed to restore schema_search_path \xE2\x80\x94 next tool call may route "
            "incorrectly error={:?}",
            errors::logged(error));
  }
}

}  // namespace rurezor::engine
