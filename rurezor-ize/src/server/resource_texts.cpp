// The two resources answered as text: the workspace readme in Markdown and a
// table's first rows as CSV.

#include <string>

#include "platform/mcp/json_rpc.hpp"
#include "server/resources.hpp"

namespace rurezor::server {

namespace {

// Missing or mistyped stats degrade to "unknown" instead of failing, so the readme can still be
// written from a partial object.
std::string mode_text(const Json& stats) {
  if (!stats.is_object()) return "unknown";
  auto it = stats.find("has_persistent");
  if (it == stats.end() || !it->is_boolean()) return "unknown";
  return it->get<bool>() ? "persistent + ephemeral" : "ephemeral-only";
}

// The persistent database when there is one, else the session's primary file.
std::optional<std::string> path_text(const Json& stats) {
  if (!stats.is_object()) return std::nullopt;
  // The array order is the precedence. A key that is present but null or not a string is skipped,
  // so {"persistent_path": null, "ephemeral_path": "/tmp/a"} yields "/tmp/a".
  for (const char* key : {"persistent_path", "ephemeral_path"}) {
    auto it = stats.find(key);
    if (it != stats.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::int64_t row_count_of(const Json& table) {
  auto it = table.find("row_count");
  if (it == table.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Quoting is needed only where a raw character would end the field or the record, or be read as a
// quote; spaces alone leave a field bare.
bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Doubles inner quotes inside the outer pair: a"b becomes "a""b", and a,b becomes "a,b".
void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_record(std::string& out, const std::vector<std::string>& fields) {
  const std::size_t before = out.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, fields[i]);
  }
  // Nothing written means no fields or a single empty one. The explicit "" keeps such a record
  // from being a blank line, which CSV readers commonly skip; two empty fields already give a
  // comma.
  if (out.size() == before) out += "\"\"";
  out += '\n';
}

// Steps from lead byte to lead byte and checks that each sequence has its continuation bytes. On
// failure bad_at holds the start of the broken sequence, not the offending byte; on success it is
// left unchanged.
bool valid_utf8(std::string_view s, std::size_t& bad_at) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    // The bounds check must come before the loop below reads ahead: for 'a' followed by a final
    // 0xC3, i is 1 and 1 + 2 exceeds the size 2, so bad_at is 1.
    if (len == 0 || i + len > s.size()) {
      bad_at = i;
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        bad_at = i;
        return false;
      }
    }
    i += len;
  }
  return true;
}

}  // namespace

std::vector<std::string> column_descriptions(const Json& columns) {
  std::vector<std::string> out;
  if (!columns.is_array()) return out;
  for (const auto& c : columns) {
    if (!c.is_object()) continue;
    auto name = c.find("name");
    auto type = c.find("type");
    if (name == c.end() || type == c.end() || !name->is_string() || !type->is_string()) continue;
    std::string text(1, '`');
    text.append(name->get_ref<const std::string&>());
    text.append("` ");
    text.append(type->get_ref<const std::string&>());
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> column_names(const Json& schema) {
  std::vector<std::string> out;
  if (!schema.is_array()) return out;
  for (const auto& c : schema) {
    if (!c.is_object()) continue;
    auto name = c.find("name");
    if (name != c.end() && name->is_string()) out.push_back(name->get<std::string>());
  }
  return out;
}

// Null and the empty string give the same empty cell. CSV quoting is left to append_field, so the
// object {"a":1} ends up as "{""a"":1}" in the record.
std::string json_value_to_cell_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  return platform::mcp::dump_compact(value);
}

Result<std::string> workspace_readme_text(const Json& stats, const std::vector<Json>& tables,
                                          bool read_only) {
  std::string out = "# OrvanDB workspace\n\n";
  out += "- Mode: **" + mode_text(stats) + "**" + (read_only ? " (read-only)" : "") + "\n\n";
  if (auto path = path_text(stats)) out += "- Path: `" + *path + "`\n\n";
  out += "- Tables: **" + std::to_string(tables.size()) + "**\n\n";
  if (tables.empty()) {
    out +=
        "_No tables loaded yet._ Use the `load_file` or `load_data` tools to ingest CSV / JSON / "
        "Parquet / Arrow IPC data; call `inspect_file` first if you're unsure of the schema.\n";
  } else {
    out += "## Tables\n\n| Table | Rows | Columns |\n|---|---:|---|\n";
    for (const auto& t : tables) {
      // An entry that is not an object or has no string name still gets a row, shown as "?", so
      // the rows match the count printed above. It gets no links further down, since those need a
      // name.
      auto name = t.is_object() ? t.find("name") : t.end();
      const std::string shown =
          t.is_object() && name != t.end() && name->is_string() ? name->get<std::string>() : "?";
      const std::int64_t rows = t.is_object() ? row_count_of(t) : 0;
      std::string columns;
      if (t.is_object()) {
        if (auto c = t.find("columns"); c != t.end() && c->is_array())
          columns = joined(column_descriptions(*c), ", ");
      }
      out += "| `" + shown + "` | " + std::to_string(rows) + " | " + columns + " |\n";
    }
    out += "\n## Related resources\n\n";
    for (const auto& t : tables) {
      if (!t.is_object()) continue;
      auto name = t.find("name");
      if (name == t.end() || !name->is_string()) continue;
      const std::string n = name->get<std::string>();
      out += "- `orvan://tables/" + n + "/schema` — JSON schema and row count\n";
      out += "- `orvan://tables/" + n + "/sample` — first 5 rows as JSON\n";
      out += "- `orvan://tables/" + n + "/csv-sample` — first 20 rows as CSV\n";
    }
    out += "\n";
  }
  out +=
      "## Tool hints\n"
      "\n"
      "- `query(sql)` — read-only SQL (SELECT / WITH / EXPLAIN / SHOW / VALUES).\n"
      "- `execute(sql)` — DDL/DML; `sql` is an array of statements, and a batch\n"
      "  of several data changes commits or rolls back as one (disabled in\n"
      "  read-only mode).\n"
      "- `sample(table, n)` — configurable row sample; the fixed-size\n"
      "  `orvan://tables/{name}/sample` resource uses n=5.\n"
      "- `inspect_file(path)` — dry-run schema inference before loading.\n"
      "- `chart(sql, chart_type, x, y, ...)` — render a PNG/SVG from a query.\n"
      "- `export(sql|table, path, format)` — write to CSV / Parquet / Arrow IPC / .orvan.\n";
  return out;
}

// Columns are settled once, and each row is then looked up by column name, so key order within a
// row does not matter. Missing keys give empty cells and keys outside the header are dropped. No
// schema and no rows give an empty string.
Result<std::string> csv_sample_text(const Json& sample) {
  const Json empty = Json::array();
  const Json* rows = &empty;
  if (sample.is_object()) {
    if (auto r = sample.find("rows"); r != sample.end() && r->is_array()) rows = &*r;
  }
  std::vector<std::string> header;
  if (sample.is_object()) {
    if (auto s = sample.find("schema"); s != sample.end()) header = column_names(*s);
  }
  // Without usable schema names the first row's keys become the header; later rows are not
  // consulted.
  if (header.empty() && !rows->empty() && rows->front().is_object()) {
    for (const auto& item : rows->front().items()) header.push_back(item.key());
  }
  std::string out;
  if (!header.empty()) append_record(out, header);
  for (const auto& row : *rows) {
    std::vector<std::string> fields;
    fields.reserve(header.size());
    for (const auto& name : header) {
      std::string cell;
      if (row.is_object()) {
        if (auto v = row.find(name); v != row.end()) cell = json_value_to_cell_text(*v);
      }
      fields.push_back(std::move(cell));
    }
    append_record(out, fields);
  }
  // Checked on the finished text, so the reported byte is an offset into the whole CSV, header
  // included, and not into a cell.
  std::size_t bad_at = 0;
  if (!valid_utf8(out, bad_at)) {
    return std::unexpected(errors::McpError::make(
        errors::ErrorCode::InternalError,
        "CSV produced invalid UTF-8: invalid utf-8 sequence at byte " + std::to_string(bad_at)));
  }
  return out;
}

}  // namespace rurezor::server
