/*
 * Decides whether a text names a column type from a fixed list, ignoring letter case and outer
 * blanks.
 */
#include "engine/type_names.hpp"

#include <array>
#include <string>

namespace rurezor::engine {

bool is_known_type_name(std::string_view type_text) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!type_text.empty() && is_space(type_text.front())) type_text.remove_prefix(1);
  while (!type_text.empty() && is_space(type_text.back())) type_text.remove_suffix(1);
  // Only ASCII letters are folded, so the names in the list must be written in upper case. Inner
  // blanks are kept: "double  precision" with two blanks does not match.
  std::string upper(type_text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 25> kNames = {
      "BOOL",  "BOOLEAN", "SMALLINT",  "INT2",        "INT",
      "INT4",  "INTEGER", "BIGINT",    "INT8",        "REAL",
      "FLOAT", "FLOAT4",  "FLOAT8",    "DOUBLE",      "DOUBLE PRECISION",
      "TEXT",  "STRING",  "VARCHAR",   "BYTEA",       "BYTES",
      "DATE",  "TIME",    "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE"};
  for (std::string_view n : kNames)
    if (upper == n) return true;
  // A prefix test, so that NUMERIC(18, 2) passes; what follows the word is not examined.
  return upper.starts_with("NUMERIC");
}

}  // namespace rurezor::engine
