/*
 * Parses a table's metadata JSON into its format version, location, columns and snapshots. Columns
 * come from the current schema, and each type is translated to an engine type text, by name for
 * primitives and by recursion for structs, lists and maps. Snapshots keep either the path of a
 * manifest list or the manifest paths given inline. Malformed required parts end the parse with an
 * error text, while a few optional ones fall back to an empty or default value.
 */
#include "iceberg/table_metadata.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sql/quote.hpp"

namespace orvand::iceberg {

namespace {

using Json = nlohmann::json;

// Both limits bound how many entries one metadata file can make the parser build; exceeding them
// is an error, not a truncation.
constexpr std::size_t kMaxColumns = 10'000;
constexpr std::size_t kMaxSnapshots = 1'000'000;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Accepts JSON integers only: 2 passes, while 2.0 and "2" yield nothing.
std::optional<std::int64_t> integer(const Json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

// The pointer refers into the parsed document and is valid only while that lives. A key whose
// value is null gives a pointer to that null, not nullptr.
const Json* member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& obj, const char* key) {
  const Json* j = member(obj, key);
  if (j == nullptr || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// The schema whose columns name the result: the current one.
const Json* current_schema(const Json& meta) {
  const Json* schemas = member(meta, "schemas");
  const Json* current = member(meta, "current-schema-id");
  if (schemas != nullptr && schemas->is_array() && current != nullptr) {
    for (const auto& s : *schemas) {
      if (!s.is_object()) continue;
      const Json* id = member(s, "schema-id");
      // Compares the two JSON values directly, so neither id has to be converted first.
      if (id != nullptr && *id == *current) return &s;
    }
  }
  // The single "schema" object is also the fallback when the list holds no entry with the current
  // id.
  const Json* schema = member(meta, "schema");
  if (schema != nullptr && schema->is_object()) return schema;
  return nullptr;
}

}  // namespace

const TableSnapshot* TableMetadata::snapshot(std::int64_t id) const {
  // Ids are not checked for duplicates when parsed; the first match wins. The pointer refers into
  // the snapshots vector and must not outlive a change to it.
  for (const auto& s : snapshots)
    if (s.id == id) return &s;
  return nullptr;
}

std::expected<std::string, std::string> engine_type_of(std::string_view t) {
  if (t == "boolean") return "BOOLEAN";
  if (t == "int") return "INTEGER";
  if (t == "long") return "BIGINT";
  if (t == "float") return "FLOAT";
  if (t == "double") return "DOUBLE";
  if (t == "date") return "DATE";
  if (t == "time") return "TIME";
  if (t == "timestamp" || t == "timestamp_ns") return "TIMESTAMP";
  if (t == "timestamptz" || t == "timestamptz_ns") return "TIMESTAMPTZ";
  if (t == "string" || t == "uuid") return "VARCHAR";
  // The length in a text such as "fixed[16]" is dropped, as BLOB carries none.
  if (t == "binary" || (t.starts_with("fixed[") && t.ends_with("]"))) return "BLOB";
  if (t.starts_with("decimal(") && t.ends_with(")")) {
    // Skips the 8 characters of "decimal(" and drops the closing bracket: "decimal(9, 2)" has 13
    // characters, so 4 remain, "9, 2". The two tests above guarantee at least 9 characters, so the
    // subtraction cannot wrap.
    const std::string_view inner = t.substr(8, t.size() - 9);
    const auto comma = inner.find(',');
    if (comma != std::string_view::npos) {
      auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
      };
      const auto ps = trim(inner.substr(0, comma)), ss = trim(inner.substr(comma + 1));
      int p = -1, s = -1;
      const auto rp = std::from_chars(ps.data(), ps.data() + ps.size(), p);
      const auto rs = std::from_chars(ss.data(), ss.data() + ss.size(), s);
      // Both numbers must be consumed to their end, so "9x" fails. Precision is 1 to 38 and scale
      // 0 to the precision; "decimal(9, 10)" therefore drops through to the error below.
      if (rp.ec == std::errc() && rp.ptr == ps.data() + ps.size() && rs.ec == std::errc() &&
          rs.ptr == ss.data() + ss.size() && p >= 1 && p <= 38 && s >= 0 && s <= p)
        return fmt::format("DECIMAL({},{})", p, s);
    }
  }
  return fail(fmt::format("the Iceberg type \"{}\" is not supported", t));
}

namespace {

// The DuckDB type of an Iceberg type, nested ones (struct, list, map) too;
// their members are matched by name.
std::expected<std::string, std::string> engine_type_of_json(const Json& type, int depth) {
  // Bounds the recursion, whose depth the file decides. A column's own type starts at 1, so level
  // 64 is accepted and 65 refused.
  if (depth > 64) return fail("an Iceberg type nests too deep");
  if (type.is_string()) return engine_type_of(type.get_ref<const std::string&>());
  if (!type.is_object()) return fail("an Iceberg type is neither a name nor an object");
  // A missing or non-text kind becomes empty, matches no branch and ends in the error at the
  // bottom.
  const auto kind = text(type, "type").value_or("");
  if (kind == "struct") {
    const Json* fields = member(type, "fields");
    if (fields == nullptr || !fields->is_array() || fields->empty())
      return fail("an Iceberg struct has no fields");
    std::string out = "STRUCT(";
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const Json& f = (*fields)[i];
      auto name = f.is_object() ? text(f, "name") : std::nullopt;
      const Json* inner = f.is_object() ? member(f, "type") : nullptr;
      if (!name || inner == nullptr) return fail("an Iceberg struct field has no name or type");
      auto t = engine_type_of_json(*inner, depth + 1);
      if (!t) return t;
      if (i > 0) out += ", ";
      // Field names come from the file and may hold spaces or quotes, so they are quoted before
      // they become part of the type text.
      out += sql::quote_identifier(*name) + " " + *t;
    }
    return out + ")";
  }
  if (kind == "list") {
    const Json* element = member(type, "element");
    if (element == nullptr) return fail("an Iceberg list has no element type");
    auto t = engine_type_of_json(*element, depth + 1);
    if (!t) return t;
    // The suffix follows the finished element type, so a list of lists of long becomes
    // "BIGINT[][]".
    return *t + "[]";
  }
  if (kind == "map") {
    const Json* key = member(type, "key");
    const Json* value = member(type, "value");
    if (key == nullptr || value == nullptr) return fail("an Iceberg map has no key or value type");
    auto k = engine_type_of_json(*key, depth + 1);
    if (!k) return k;
    auto v = engine_type_of_json(*value, depth + 1);
    if (!v) return v;
    // A map from string to a list of int gives "MAP(VARCHAR, INTEGER[])".
    return "MAP(" + *k + ", " + *v + ")";
  }
  return fail(fmt::format("the Iceberg type \"{}\" is not supported", kind));
}

}  // namespace

std::expected<TableMetadata, std::string> parse_table_metadata(std::string_view text_in) {
  // The false argument turns off exceptions: invalid text gives a discarded value, which is tested
  // next.
  const Json meta = Json::parse(text_in, nullptr, false);
  if (meta.is_discarded()) return fail("the Iceberg metadata is not valid JSON");
  if (!meta.is_object()) return fail("the Iceberg metadata is not a JSON object");
  TableMetadata out;
  const Json* version = member(meta, "format-version");
  if (version == nullptr || !integer(*version))
    return fail("the Iceberg metadata has no format version");
  out.format_version = static_cast<int>(*integer(*version));
  if (out.format_version != 1 && out.format_version != 2)
    return fail(fmt::format("Iceberg format version {} is not supported", *integer(*version)));
  // A missing location is not an error and stays empty.
  out.location = text(meta, "location").value_or("");

  const Json* schema = current_schema(meta);
  if (schema == nullptr) return fail("the Iceberg metadata has no current schema");
  const Json* fields = member(*schema, "fields");
  if (fields == nullptr || !fields->is_array() || fields->empty())
    return fail("the Iceberg schema has no columns");
  if (fields->size() > kMaxColumns) return fail("the Iceberg schema has too many columns");
  for (const auto& f : *fields) {
    if (!f.is_object()) return fail("an Iceberg schema field is not an object");
    const Json* id = member(f, "id");
    auto name = text(f, "name");
    const Json* type = member(f, "type");
    if (id == nullptr || !integer(*id) || !name || type == nullptr)
      return fail("an Iceberg schema field has no id, name or type");
    // VARCHAR is only a start value; each branch that reaches push_back replaces it.
    TableColumn c{*integer(*id), std::move(*name), "VARCHAR"};
    if (type->is_string()) {
      auto t = engine_type_of(type->get_ref<const std::string&>());
      if (!t) return std::unexpected(std::move(t).error());
      c.engine_type = std::move(*t);
    } else if (!type->is_object()) {
      return fail(fmt::format("the Iceberg column \"{}\" has no valid type", c.name));
    } else {
      // Types given as objects take the recursive path and mark the column as nested; plain names
      // leave the flag untouched.
      auto t = engine_type_of_json(*type, 1);
      if (!t) return std::unexpected(std::move(t).error());
      c.engine_type = std::move(*t);
      c.nested = true;
    }
    out.columns.push_back(std::move(c));
  }

  // A value of -1 means that there is no current snapshot. It, an absent key and a non-integer all
  // leave the member at its default. The id is not looked up in the snapshot list here.
  if (const Json* current = member(meta, "current-snapshot-id");
      current != nullptr && integer(*current) && *integer(*current) != -1)
    out.current_snapshot_id = *integer(*current);
  if (const Json* snapshots = member(meta, "snapshots"); snapshots != nullptr) {
    if (!snapshots->is_array()) return fail("the Iceberg snapshot list is not an array");
    if (snapshots->size() > kMaxSnapshots)
      return fail("the Iceberg metadata has too many snapshots");
    for (const auto& s : *snapshots) {
      // One malformed snapshot fails the whole parse, even when it is not the current one.
      if (!s.is_object()) return fail("an Iceberg snapshot is not an object");
      const Json* id = member(s, "snapshot-id");
      if (id == nullptr || !integer(*id)) return fail("an Iceberg snapshot has no id");
      TableSnapshot snap{*integer(*id), text(s, "manifest-list"), {}};
      // Inline manifest paths are read only when there is no manifest list, so at most one of the
      // two is filled. An empty inline array is accepted and gives a snapshot without manifests.
      if (!snap.manifest_list) {
        const Json* manifests = member(s, "manifests");
        if (manifests == nullptr || !manifests->is_array())
          return fail(fmt::format("the Iceberg snapshot {} has no manifest list", snap.id));
        for (const auto& m : *manifests) {
          if (!m.is_string())
            return fail(
                fmt::format("the Iceberg snapshot {} names a manifest that is not text", snap.id));
          snap.manifests.push_back(m.get<std::string>());
        }
      }
      out.snapshots.push_back(std::move(snap));
    }
  }
  return out;
}

}  // namespace orvand::iceberg
