/*
 * Builds the two shapes in which tools answer and gives tool bodies a few shared helpers. Both
 * builders put one JSON value into the answer twice, as pretty-printed text and as structured
 * content, and differ in the error flag they set. The other helpers stand alone: SQL layout, a
 * table count that turns failure into null, a guess at the format of inline data, and notices that
 * walk a list of resource URIs and pass each one to the session's subscriptions.
 */
#include "server/results.hpp"

#include <cstdint>
#include <limits>

#include "platform/mcp/json_rpc.hpp"
#include "platform/sqlfmt/format.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

platform::mcp::CallToolResult json_tool_result(Json value) {
  platform::mcp::CallToolResult result;
  // The text must be made before the next line moves the value away, or it would print a
  // moved-from value.
  result.content.push_back(platform::mcp::TextContent{platform::mcp::dump_pretty(value)});
  result.structured_content = std::move(value);
  result.is_error = false;
  return result;
}

platform::mcp::CallToolResult error_tool_result(errors::McpError error) {
  Json wrapped = Json::object();
  wrapped["error"] = error.to_json();
  platform::mcp::CallToolResult result;
  result.content.push_back(platform::mcp::TextContent{platform::mcp::dump_pretty(wrapped)});
  result.structured_content = std::move(wrapped);
  result.is_error = true;
  return result;
}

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

Json count_public_tables(EngineView& engine, std::string_view alias) {
  std::string quoted = "\"";
  for (char c : alias) {
    // A quote inside the alias is doubled, so a"b becomes "a""b" and remains one quoted
    // identifier.
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  auto rows = engine.query_json("SELECT COUNT(*) AS cnt FROM " + quoted +
                                ".pg_catalog.pg_tables WHERE schemaname = 'public'");
  if (!rows || rows->empty() || !(*rows)[0].is_object()) return nullptr;
  auto it = (*rows)[0].find("cnt");
  if (it == (*rows)[0].end()) return nullptr;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // A count above the signed 64-bit maximum becomes null, where a plain cast would turn it into
    // a negative number.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return nullptr;
}

namespace {

// Decodes one UTF-8 code point; advances `i`. Invalid bytes count as one non-blank unit.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC2 >> 5 is 6, so two bytes. A continuation
  // byte such as 0x80 fits no pattern and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the first byte. For C2 A0 the mask is 0xFF >> 3 = 0x1F, leaving 2;
  // the loop then makes (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view sniff_inline_format(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size()) {
    char32_t c = next_code_point(data, i);
    if (is_unicode_white_space(c)) continue;
    // The first non-blank character decides alone; empty or all-blank data never gets here and
    // counts as csv.
    return (c == '[' || c == '{') ? "json" : "csv";
  }
  return "csv";
}

void notify_after_ingest(const OrvanDbServer& server, std::string_view table) {
  for (const auto& uri : subscriptions::table_resource_uris(table)) {
    subscriptions::notify_resource_updated(*server.state()->subscriptions, uri);
  }
}

void notify_workspace_changed(const OrvanDbServer& server) {
  for (const char* uri : {"orvan://workspace", "orvan://tables", "orvan://readme"}) {
    subscriptions::notify_resource_updated(*server.state()->subscriptions, uri);
  }
}

}  // namespace rurezor::server
