/*
 * Builds the COPY statement that opens an upload and reads the row count from the command tag that
 * ends it. Both work on text alone and keep no state.
 */
#include "copy_statement.hpp"

#include <fmt/format.h>

#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::core::detail {

namespace backend = protocol::backend;

namespace {

// Doubles each quote inside the name so that it cannot end the identifier early: `a"b` becomes
// `"a""b"`.
std::string quote_column(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string copy_in_statement(std::string_view table, std::span<const std::string> columns,
                              std::string_view format) {
  std::string column_part;
  // With no columns the parentheses are left out, since SQL has no empty column list; COPY then
  // takes the table's columns in their own order.
  if (!columns.empty()) {
    column_part = " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) column_part += ", ";
      column_part += quote_column(columns[i]);
    }
    column_part += ")";
  }
  return fmt::format("COPY {}{} FROM STDIN WITH (FORMAT {})", table, column_part, format);
}

std::optional<std::uint64_t> copy_row_count(const backend::CommandComplete& complete) {
  if (!platform::utf8::is_valid(complete.tag)) return std::nullopt;
  std::string_view t = backend::as_text(complete.tag);
  // `COPY 42` passes and leaves `42` to parse, while a bare `COPY` is too short. The space is part
  // of the prefix, so a longer word starting with COPY is refused.
  if (t.size() <= 4 || t.substr(0, 5) != "COPY ") return std::nullopt;
  std::string_view rest = t.substr(5);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  return backend::parse_u64(rest);
}

}  // namespace orvandb::core::detail
