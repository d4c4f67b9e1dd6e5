/*
 * Builds SQL fragments as strings from inferred columns, names and JSON values. Names and text
 * values pass through the client library's quoting, while type names and ready-made targets are
 * inserted as given. The list builders format their items one by one and hand them to join, so
 * they share one separator.
 */
#include "sql/sql_util.hpp"

#include <fmt/format.h>

#include "orvandb/names.hpp"
#include "schema/json_text.hpp"

namespace rurezor::sql_util {

using orvandb::names::quote_identifier;
using orvandb::names::quote_literal;

std::string column_ddl(const InferredColumn& column) {
  std::string out = quote_identifier(column.name);
  out += ' ';
  // The type goes in unquoted, so it must already be valid SQL type text.
  out += column.type_name;
  if (!column.nullable) out += " NOT NULL";
  return out;
}

std::string add_column_clause(const InferredColumn& column) {
  return "ADD COLUMN " + quote_identifier(column.name) + " " + column.type_name;
}

// The target is inserted as it stands and must be quoted beforehand, as target_table_name does. At
// least one column is needed, since an empty span leaves the statement without a clause.
std::string add_columns_statement(std::string_view target,
                                  std::span<const InferredColumn> columns) {
  std::vector<std::string> items;
  items.reserve(columns.size());
  for (const auto& c : columns) items.push_back(add_column_clause(c));
  return fmt::format("ALTER TABLE {} {}", target, join(items));
}

std::string column_list(std::span<const InferredColumn> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(quote_ident(c.name));
  return fmt::format("({})", join(names));
}

// The enclosing statement must give its target the alias t and its source the alias s.
std::string merge_condition(std::string_view column) {
  const std::string q = quote_identifier(column);
  return "t." + q + " = s." + q;
}

std::string quote_ident(std::string_view column) {
  return quote_identifier(column);
}

std::string join(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so one part gets no comma and no parts
    // give an empty string.
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

// Without a database the name stays unqualified, and the engine decides which schema it belongs
// to.
std::string target_table_name(const std::optional<std::string>& database, std::string_view table) {
  if (!database) return quote_identifier(table);
  return public_table_name(*database, table);
}

std::string public_table_name(std::string_view database, std::string_view table) {
  // The three parts are quoted separately; quoting the dotted name as a whole would make it a
  // single identifier.
  return quote_identifier(database) + "." + quote_identifier("public") + "." +
         quote_identifier(table);
}

nlohmann::ordered_json columns_json(std::span<const InferredColumn> columns) {
  // The ordered JSON type keeps the keys in the order they are inserted below.
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : columns) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["name"] = c.name;
    d["type"] = c.type_name;
    d["nullable"] = c.nullable;
    out.push_back(std::move(d));
  }
  return out;
}

// The order of the tests matters: number texts are recognised before plain strings and before the
// final branch, so their digits are written and not their JSON form.
void append_sql_literal(std::string& out, const nlohmann::ordered_json* value) {
  // A null pointer stands for a value that is absent, and gives the same NULL as a JSON null.
  if (value == nullptr || value->is_null()) {
    out += "NULL";
  } else if (value->is_boolean()) {
    out += value->get<bool>() ? "true" : "false";
  } else if (value->is_number()) {
    out += value->dump();
  } else if (schema::is_number_text(*value)) {
    // Quoted, so that the engine reads the digits as written into the
    // column's own type: as a bare literal a long one would become a double.
    out += quote_literal(schema::number_text(*value));
  } else if (value->is_string()) {
    out += quote_literal(value->get_ref<const std::string&>());
  } else {
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // handler would throw.
    out += quote_literal(
        value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

}  // namespace rurezor::sql_util
