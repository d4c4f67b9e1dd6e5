/*
 * Decides whether a load may write to a table name, by reducing the name to its lower-case key and
 * comparing it with the system's names; the refusal is a ready error for the tool to return.
 */
#include "server/tools/load_target.hpp"

#include <fmt/format.h>

#include <string>

#include "engine/engine.hpp"
#include "platform/text/ascii.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::server::tools {

bool is_system_table_name(std::string_view table) {
  const std::string lower = table_name_key(table);
  // Views `lower`, which must outlive it. The constants compared below have to be lower case
  // themselves, or no name would match them.
  const std::string_view name = lower;
  if (name == table_catalog::kCatalogTable) return true;
  // Merge staging tables carry one more underscore in front of the prefix.
  return name.starts_with(engine::kInternalTablePrefix) ||
         (name.starts_with('_') && name.substr(1).starts_with(engine::kInternalTablePrefix));
}

std::optional<errors::McpError> refuse_system_target(std::string_view tool,
                                                     std::string_view table) {
  if (!is_system_table_name(table)) return std::nullopt;
  return errors::McpError::make(
      errors::ErrorCode::InvalidArgument,
      fmt::format("Table '{}' belongs to the system and cannot be the target of {}. Choose "
                  "another table name.",
                  table, tool));
}

std::string table_name_key(std::string_view table) {
  return platform::ascii_lower(table);
}

}  // namespace rurezor::server::tools
