/*
 * Lays out SQL for display through sqlfmt and falls back to the caller's own text when the
 * formatter returns nothing but whitespace.
 */
#include "server/sql_layout.hpp"

#include "platform/sqlfmt/format.hpp"

namespace rurezor::server {

std::string format_sql(std::string_view sql) {
  platform::sqlfmt::Options options;
  options.indent = "  ";
  options.uppercase_keywords = true;
  options.lines_between_statements = 1;
  options.max_inline_block = 50;
  std::string out = platform::sqlfmt::format(sql, options);
  if (out.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::string(sql);
  return out;
}

}  // namespace rurezor::server
