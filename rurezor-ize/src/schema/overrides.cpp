/*
 * Turns a call's `schema` argument into column types, and columns into a table definition.
 * `parse_schema_param` yields an object or nothing, `apply_schema_overrides` checks that object
 * against the columns and rewrites their type names, and `build_column_defs` parses the resulting
 * names into engine types. The names stay text between these steps, so each step that needs a type
 * parses it again. Refusals are schema mismatches, except for an empty column list.
 */
#include "schema/overrides.hpp"

#include <fmt/format.h>

#include "platform/text/quoted_text.hpp"
#include "platform/text/utf8.hpp"
#include "schema/type_names.hpp"

namespace rurezor::schema {
namespace {

using errors::ErrorCode;

McpError mismatch(std::string message) {
  return McpError::make(ErrorCode::SchemaMismatch, std::move(message));
}

Expected<std::optional<SchemaOverrides>> from_value(const Json& value) {
  // Null counts as no schema at all and is a success; the empty optional tells it apart from an
  // empty object.
  if (value.is_null()) return std::optional<SchemaOverrides>{};
  if (value.is_object()) return std::optional<SchemaOverrides>{value};
  const std::string_view kind = json_kind_name(value);
  return std::unexpected(mismatch(fmt::format(
      "`schema` parameter must be a JSON object mapping column names to type strings, got {}.",
      kind)));
}

}  // namespace

std::string quoted_name_list(const Columns& columns) {
  std::string out = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    platform::append_quoted_text(out, columns[i].name);
  }
  out.push_back(']');
  return out;
}

Expected<std::optional<SchemaOverrides>> parse_schema_param(const std::optional<Json>& argument) {
  if (!argument) return std::optional<SchemaOverrides>{};
  if (!argument->is_string()) return from_value(*argument);
  // The view points into the argument's own string, which outlives its use here. A string of white
  // space alone means no schema, like an absent argument.
  const std::string_view text =
      platform::utf8::trim_white_space(argument->get_ref<const std::string&>());
  if (text.empty()) return std::optional<SchemaOverrides>{};
  auto parsed = parse_json(text);
  if (!parsed) {
    return std::unexpected(mismatch(fmt::format(
        "`schema` parameter is a string but not valid JSON: {}. Expected an object like {{\"col\": "
        "\"TEXT\"}}.",
        parsed.error().text)));
  }
  // The parsed value goes through the same test as a direct one: the string "null" means no
  // schema, and "[1]" is refused as an array. A string inside the string is refused, not parsed
  // again.
  return from_value(*parsed);
}

Expected<Columns> apply_schema_overrides(Columns columns, const SchemaOverrides& overrides) {
  // Overrides that are not an object, such as null, leave the columns as they came.
  if (!overrides.is_object()) return columns;
  for (const auto& [key, value] : overrides.items()) {
    bool known = false;
    // Names are compared byte for byte, so `Price` does not match a column `price`.
    for (const auto& c : columns) known = known || c.name == key;
    if (!known) {
      return std::unexpected(
          mismatch(fmt::format("Override key '{}' does not match any column. Known columns: {}",
                               key, quoted_name_list(columns))));
    }
    if (!value.is_string())
      return std::unexpected(mismatch(fmt::format("Schema type for '{}' must be a string", key)));
    // The parser accepts a bare NUMERIC by filling in a precision and scale, so that case needs
    // its own test below.
    if (!parse_sql_type(value.get_ref<const std::string&>())) {
      return std::unexpected(mismatch(fmt::format("Unknown type '{}' for column '{}'",
                                                  value.get_ref<const std::string&>(), key)));
    }
    // The engine refuses a NUMERIC without its precision and scale (it would
    // round): said here, before anything is read, with the form to write.
    if (normalize_type_text(value.get_ref<const std::string&>()) == "NUMERIC") {
      return std::unexpected(
          mismatch(fmt::format("Type 'NUMERIC' for column '{}' has no precision and scale", key))
              .with_suggestion(fmt::format(
                  "Write NUMERIC(p, s): e.g. {{\"{}\": \"NUMERIC(38, 0)\"}} for whole numbers, "
                  "NUMERIC(18, 6) for six decimals",
                  key)));
    }
  }
  // Runs only after every override has passed, so `get_ref` is sure to find a string and no error
  // leaves the columns half changed. With " text " the column gets "TEXT".
  for (auto& c : columns) {
    const auto it = overrides.find(c.name);
    if (it != overrides.end()) c.type_name = normalize_type_text(it->get_ref<const std::string&>());
  }
  return columns;
}

Expected<orvandb::TableDefinition> build_column_defs(std::string_view table,
                                                     const Columns& columns) {
  if (columns.empty())
    return std::unexpected(McpError::make(ErrorCode::EmptyData, "No columns to create table from"));
  orvandb::TableDefinition definition{std::string(table)};
  for (const auto& c : columns) {
    // Columns that no override touched bring type names not checked above, so each name is parsed
    // here, and the first unknown one drops the whole definition.
    const auto type = parse_sql_type(c.type_name);
    if (!type) return std::unexpected(mismatch(fmt::format("Unknown type: {}", c.type_name)));
    definition.add_column(c.name, *type, c.nullable);
  }
  return definition;
}

}  // namespace rurezor::schema
