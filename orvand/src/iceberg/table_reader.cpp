/*
 * Builds the SQL text that reads one snapshot of an Iceberg table; the rows themselves are read
 * later, when that text is run. Control runs from the call's options to a metadata file, from its
 * parsed form to a snapshot, from there through the manifests to sets of data and delete files,
 * and ends in a subquery over read_parquet. The connection serves just for listing the metadata
 * folder and checking field ids, while JSON and Avro files are read whole through TableFolder.
 * Each step hands back a SqlError on failure and the next step is then not run.
 */
#include "iceberg/table_reader.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <orvandb/core/protocol/codes.hpp>

#include "engine/duck_exec.hpp"
#include "engine/json_text.hpp"
#include "files/parquet_source.hpp"
#include "iceberg/avro_reader.hpp"
#include "iceberg/manifest_files.hpp"
#include "iceberg/table_folder.hpp"
#include "iceberg/table_metadata.hpp"
#include "platform/text/glob_pattern.hpp"
#include "sql/quote.hpp"

namespace orvand::iceberg {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// The byte limits are handed to TableFolder::read: 64 MiB for the metadata file and 256 MiB for
// each Avro file, since both are held in memory as a whole.
constexpr std::size_t kMaxMetadataBytes = 64u << 20;
constexpr std::size_t kMaxAvroFileBytes = 256u << 20;
constexpr std::size_t kMaxListing = 100'000;
// Applied twice: to the manifests named by one manifest list, and to the distinct data and delete
// files of a snapshot counted together.
constexpr std::size_t kMaxFiles = 100'000;

// The returned std::unexpected converts to std::expected of whatever value type the caller
// returns, so one helper serves them all.
std::unexpected<sql::SqlError> refuse(std::string_view code, std::string text) {
  return std::unexpected(sql::SqlError{std::string(code), std::move(text)});
}

// With both unset, the reader picks the metadata file itself and takes its current snapshot.
// version_as_of is compared with snapshot ids, not with the version in a metadata file name.
struct Options {
  std::optional<std::string> metadata_filename;
  std::optional<std::int64_t> version_as_of;
};

// An unknown name is an error rather than ignored, so a misspelt version_as_of cannot quietly read
// the current snapshot. The format option is passed over because it is not a setting of this
// reader.
std::expected<Options, sql::SqlError> options_of(const sql::ExternalCall& call) {
  Options out;
  for (const auto& [name, value] : call.options) {
    if (name == "format") continue;
    if (name == "metadata_filename") {
      out.metadata_filename = value;
    } else if (name == "version_as_of") {
      std::int64_t v = 0;
      // from_chars stops at the first character that does not fit, so the end pointer is checked
      // too: "12x" parses as 12 but leaves "x" and is refused. Empty text and numbers beyond 64
      // bits are refused through ec.
      const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size())
        return refuse(
            sqlstate::kInvalidParameterValue,
            fmt::format("external(): version_as_of must be a whole number, not \"{}\"", value));
      out.version_as_of = v;
    } else {
      return refuse(sqlstate::kInvalidParameterValue,
                    fmt::format("external(): unknown option \"{}\" for format \"iceberg\"", name));
    }
  }
  return out;
}

// The version a metadata file name carries: v<N>.metadata.json or
// <N>-<uuid>.metadata.json.
std::optional<std::int64_t> metadata_version(std::string_view name) {
  constexpr std::string_view kSuffix = ".metadata.json";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name;
  if (digits.starts_with('v')) {
    // For "v3.metadata.json" the length is 16 and the suffix 14, so one character, "3", is kept.
    // The subtraction cannot wrap, because a name that starts with 'v' and ends with the suffix
    // has at least 15 characters.
    digits = digits.substr(1, digits.size() - 1 - kSuffix.size());
  } else {
    // The part after the first dash is not checked, and leading zeros do no harm:
    // "00012-ab.metadata.json" gives 12.
    const auto dash = digits.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    digits = digits.substr(0, dash);
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits must be used up entirely, so "v3.gz.metadata.json" carries no version, and
  // "v-1.metadata.json" fails on the sign.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v < 0)
    return std::nullopt;
  return v;
}

// The result is a view into the argument, so it must not outlive the string behind it. A path
// without a slash is returned whole.
std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A version hint often ends in a newline, which would make both the number parse and the name
// comparison in choose_metadata fail. The cast to unsigned char is needed because isspace is
// undefined for negative values.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The metadata file: the one named, else the version hint's, else the
// highest version in the folder.
std::expected<std::string, sql::SqlError> choose_metadata(duckdb_connection conn,
                                                          const TableFolder& folder,
                                                          const Options& options) {
  // meta_dir is used to reach the files, while shown_dir keeps the path as the caller gave it for
  // error messages.
  const std::string meta_dir = folder.root() + "/metadata";
  const std::string shown_dir = folder.given() + "/metadata";
  if (options.metadata_filename) {
    const std::string& name = *options.metadata_filename;
    // Refusing slashes keeps the name inside the metadata folder, and "." and ".." need their own
    // test because they contain none. The view is given its length of 2 because the literal would
    // otherwise end at its NUL. A name that passes needs no version in it, and neither the listing
    // nor the hint is consulted.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return refuse(sqlstate::kInvalidParameterValue,
                    fmt::format("external(): metadata_filename \"{}\" must name a file in the "
                                "table's metadata folder",
                                name));
    return folder.resolve(meta_dir + "/" + name, shown_dir);
  }
  // The listing goes through the engine so that its directory rules apply.
  auto listed = engine::query_text(
      conn, fmt::format("SELECT file FROM glob({}) LIMIT {}",
                        sql::quote_literal(platform::literal_glob_pattern(meta_dir) + "/*"),
                        kMaxListing + 1));
  if (!listed)
    return std::unexpected(files::engine_failure(listed.error().type, listed.error().message));
  // The query asks for one row more than the limit, which tells a folder of exactly 100,000 files
  // from one that holds more.
  if (listed->size() > kMaxListing)
    return refuse(
        sqlstate::kProgramLimitExceeded,
        fmt::format("the Iceberg metadata folder \"{}\" holds too many files", shown_dir));
  std::vector<std::string> names;
  bool has_hint = false;
  for (const auto& row : *listed) {
    if (row.empty()) continue;
    const auto name = base_name(row[0]);
    if (name == "version-hint.text") has_hint = true;
    // Just names with a version are kept, which is what lets the comparison at the end dereference
    // metadata_version without a test.
    if (metadata_version(name)) names.emplace_back(name);
  }
  if (has_hint) {
    auto hint_path = folder.resolve(meta_dir + "/version-hint.text", shown_dir);
    // A hint that cannot be resolved or read is no error: its failure is dropped and the highest
    // version is chosen below. The same happens when the hint matches no listed name.
    auto hint = hint_path ? TableFolder::read(*hint_path, 4096) : std::move(hint_path);
    if (hint) {
      const std::string h = trimmed(*hint);
      std::int64_t v = -1;
      const auto r = std::from_chars(h.data(), h.data() + h.size(), v);
      const bool numeric = !h.empty() && r.ec == std::errc() && r.ptr == h.data() + h.size();
      for (const auto& n : names) {
        // A numeric hint is compared by version, so "3" finds both "v3.metadata.json" and
        // "00003-ab.metadata.json", whichever is listed first. Other text must equal the whole
        // file name.
        if (numeric ? metadata_version(n) == v : n == h)
          return folder.resolve(meta_dir + "/" + n, shown_dir);
      }
    }
  }
  if (names.empty())
    return refuse(sqlstate::kUndefinedFile,
                  fmt::format("no Iceberg metadata file found in \"{}\": No such file or directory",
                              shown_dir));
  // Versions are compared as numbers because as text "v10" would sort before "v9". Equal versions
  // fall back to the name, so the choice does not depend on the listing's order.
  const auto best = std::max_element(names.begin(), names.end(), [](const auto& a, const auto& b) {
    const auto va = *metadata_version(a), vb = *metadata_version(b);
    return va != vb ? va < vb : a < b;
  });
  return folder.resolve(meta_dir + "/" + *best, shown_dir);
}

// Whatever error text the container reader returns becomes a bad-file-format error that names the
// file. A callback that needs another SQL code has to keep its error aside, as collect_manifest
// does.
std::expected<void, sql::SqlError> read_avro(
    const std::string& path,
    const std::function<std::expected<void, std::string>(const nlohmann::json&)>& on_record) {
  auto bytes = TableFolder::read(path, kMaxAvroFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto r = read_avro_container(
      *bytes, [](const AvroHeader&) -> std::expected<void, std::string> { return {}; }, on_record);
  if (!r)
    return refuse(sqlstate::kBadCopyFileFormat,
                  fmt::format("invalid Iceberg manifest file \"{}\": {}", path, r.error()));
  return {};
}

// Data files keep both spellings because position delete files refer to them by the path written
// in the table, while the scan reports the path it opened.
struct LiveFiles {
  std::vector<std::pair<std::string, std::string>> data;  // as written, resolved
  std::vector<std::string> position_deletes;              // resolved
};

std::expected<void, sql::SqlError> collect_manifest(const TableFolder& folder,
                                                    const std::string& manifest, LiveFiles& out,
                                                    std::set<std::string>& seen) {
  // The record callback can return just text, so an error with its own SQL code is stored here and
  // an empty string stops the reading. It must be tested before r, which would otherwise report an
  // invalid manifest with no reason.
  std::optional<sql::SqlError> refused;
  auto r = read_avro(manifest, [&](const nlohmann::json& rec) -> std::expected<void, std::string> {
    auto entry = manifest_entry_of(rec);
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) return {};
    const ManifestEntry& e = **entry;
    // Skipping these deletes would bring removed rows back into the result, so the whole read is
    // refused.
    if (e.content == FileContent::EqualityDeletes) {
      refused = sql::SqlError{std::string(sqlstate::kInvalidParameterValue),
                              "Iceberg equality deletes are not supported"};
      return std::unexpected(std::string());
    }
    std::string format = e.file_format;
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (format != "parquet") {
      refused = sql::SqlError{std::string(sqlstate::kInvalidParameterValue),
                              fmt::format("Iceberg data files in the format \"{}\" are not "
                                          "supported (only Parquet)",
                                          e.file_format)};
      return std::unexpected(std::string());
    }
    auto path = folder.resolve(e.file_path, manifest);
    if (!path) {
      refused = std::move(path).error();
      return std::unexpected(std::string());
    }
    // The resolved path is the key, so a file listed twice, even in two spellings, is read once
    // and its rows are not doubled. The limit is tested after the insertion and therefore trips on
    // the 100,001st distinct file.
    if (!seen.insert(*path).second) return {};
    if (seen.size() > kMaxFiles) {
      refused = sql::SqlError{std::string(sqlstate::kProgramLimitExceeded),
                              "the Iceberg snapshot has too many files"};
      return std::unexpected(std::string());
    }
    if (e.content == FileContent::Data)
      out.data.emplace_back(e.file_path, std::move(*path));
    else
      out.position_deletes.push_back(std::move(*path));
    return {};
  });
  if (refused) return std::unexpected(std::move(*refused));
  return r;
}

std::expected<LiveFiles, sql::SqlError> live_files(const TableFolder& folder,
                                                   const std::string& metadata_path,
                                                   const TableSnapshot& snapshot) {
  std::vector<std::string> manifests;
  if (snapshot.manifest_list) {
    auto list = folder.resolve(*snapshot.manifest_list, metadata_path);
    if (!list) return std::unexpected(std::move(list).error());
    auto r = read_avro(*list, [&](const nlohmann::json& rec) -> std::expected<void, std::string> {
      auto ref = manifest_ref_of(rec);
      if (!ref) return std::unexpected(std::move(ref).error());
      if (manifests.size() >= kMaxFiles) return std::unexpected("too many manifests");
      manifests.push_back(std::move(ref->path));
      return {};
    });
    if (!r) return std::unexpected(std::move(r).error());
    // Resolving waits until the list has been read, so that a path error keeps its own SQL code
    // instead of being reported as a malformed Avro file.
    std::vector<std::string> resolved;
    for (const auto& m : manifests) {
      auto p = folder.resolve(m, *list);
      if (!p) return std::unexpected(std::move(p).error());
      resolved.push_back(std::move(*p));
    }
    manifests = std::move(resolved);
  } else {
    for (const auto& m : snapshot.manifests) {
      auto p = folder.resolve(m, metadata_path);
      if (!p) return std::unexpected(std::move(p).error());
      manifests.push_back(std::move(*p));
    }
  }
  LiveFiles out;
  // One set is shared by all manifests, which makes the duplicate check and the file limit hold
  // for the snapshot as a whole.
  std::set<std::string> seen;
  for (const auto& m : manifests)
    if (auto r = collect_manifest(folder, m, out, seen); !r) return std::unexpected(r.error());
  return out;
}

// The scan's columns are named by position, apart from the table's own names. The schema map and
// the select list in data_source must both use this name for the same index.
std::string column_alias(std::size_t i) {
  return fmt::format("__orvan_c{}", i);
}

// A typed result without rows: a table with no snapshot, or one whose
// snapshot holds no data file.
std::string empty_source(const TableMetadata& meta) {
  // Nested columns are typed VARCHAR here to match the JSON text that data_source gives for them,
  // so a query sees the same types whether or not the table has rows.
  std::string out = "(SELECT ";
  for (std::size_t i = 0; i < meta.columns.size(); ++i) {
    const auto& c = meta.columns[i];
    if (i > 0) out += ", ";
    out += fmt::format("CAST(NULL AS {}) AS {}", c.nested ? std::string("VARCHAR") : c.engine_type,
                       sql::quote_identifier(c.name));
  }
  return out + " LIMIT 0)";
}

// DuckDB expands wildcards in these lists, so each path is first made a literal pattern and then
// quoted as a string.
std::string path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += sql::quote_literal(platform::literal_glob_pattern(paths[i]));
  }
  return out + "]";
}

// Columns by field id under their current names (missing ones NULL), then
// the rows the position deletes name taken out by an anti-join on file and
// row number.
std::string data_source(const TableMetadata& meta, const LiveFiles& files) {
  std::vector<std::string> data;
  data.reserve(files.data.size());
  for (const auto& d : files.data) data.push_back(d.second);
  std::string schema = "MAP {";
  std::string select = "(SELECT ";
  for (std::size_t i = 0; i < meta.columns.size(); ++i) {
    const auto& c = meta.columns[i];
    if (i > 0) {
      schema += ", ";
      select += ", ";
    }
    // The key is the field id, so a renamed column is still found in older files. Field 7 of type
    // BIGINT at index 0 gives 7: {name: '__orvan_c0', type: 'BIGINT', default_value: NULL}; the
    // doubled braces are fmt's escapes.
    schema += fmt::format("{}: {{name: {}, type: {}, default_value: NULL}}", c.field_id,
                          sql::quote_literal(column_alias(i)), sql::quote_literal(c.engine_type));
    const std::string read = "__orvan_d." + column_alias(i);
    select += fmt::format("{} AS {}", c.nested ? engine::json_text_of(read) : read,
                          sql::quote_identifier(c.name));
  }
  schema += "}";
  const bool deletes = !files.position_deletes.empty();
  // The file name and row number columns are requested just when the anti-join below needs them.
  select += fmt::format(" FROM read_parquet({}, schema = {}{}) AS __orvan_d", path_list(data),
                        schema, deletes ? ", filename = true, file_row_number = true" : "");
  if (deletes) {
    std::string names = "(VALUES ";
    for (std::size_t i = 0; i < files.data.size(); ++i) {
      if (i > 0) names += ", ";
      names += fmt::format("({}, {})", sql::quote_literal(files.data[i].first),
                           sql::quote_literal(files.data[i].second));
    }
    names += ") AS __orvan_m(written, resolved)";
    // The inner join turns each written path into the resolved one and drops deletes for files
    // outside this snapshot. Positions and file_row_number both count from 0, so a delete at
    // position 4 removes the file's fifth row.
    select += fmt::format(
        " ANTI JOIN (SELECT __orvan_m.resolved AS file, __orvan_x.pos AS pos FROM "
        "read_parquet({}) AS __orvan_x JOIN {} ON __orvan_x.file_path = __orvan_m.written) AS "
        "__orvan_del ON __orvan_d.filename = __orvan_del.file AND __orvan_d.file_row_number = "
        "__orvan_del.pos",
        path_list(files.position_deletes), names);
  }
  return select + ")";
}

// Columns are found by field id; a data file without any would read as all
// NULLs, so it is refused instead.
std::expected<void, sql::SqlError> check_field_ids(duckdb_connection conn, const LiveFiles& files) {
  // count(field_id) skips NULLs, so a file is reported when none of its columns has an id; one id
  // is enough to pass. The file list must not be empty, which iceberg_source ensures.
  std::vector<std::string> data;
  data.reserve(files.data.size());
  for (const auto& d : files.data) data.push_back(d.second);
  auto rows = engine::query_text(
      conn, fmt::format("SELECT file_name FROM parquet_schema({}) GROUP BY file_name HAVING "
                        "count(field_id) = 0 LIMIT 1",
                        path_list(data)));
  if (!rows) return std::unexpected(files::engine_failure(rows.error().type, rows.error().message));
  if (!rows->empty() && !rows->front().empty())
    return refuse(
        sqlstate::kBadCopyFileFormat,
        fmt::format("the Iceberg data file \"{}\" has no column field ids", rows->front()[0]));
  return {};
}

}  // namespace

std::expected<std::string, sql::SqlError> iceberg_source(duckdb_connection conn,
                                                         const sql::ExternalCall& call) {
  auto options = options_of(call);
  if (!options) return std::unexpected(std::move(options).error());
  auto folder = TableFolder::open(call.path);
  if (!folder) return std::unexpected(std::move(folder).error());
  auto meta_path = choose_metadata(conn, *folder, *options);
  if (!meta_path) return std::unexpected(std::move(meta_path).error());
  auto text = TableFolder::read(*meta_path, kMaxMetadataBytes);
  if (!text) return std::unexpected(std::move(text).error());
  auto meta = parse_table_metadata(*text);
  if (!meta)
    return refuse(
        sqlstate::kBadCopyFileFormat,
        fmt::format("invalid Iceberg metadata file \"{}\": {}", *meta_path, meta.error()));
  // This has to come before live_files, which resolves paths as they are written inside the table.
  folder->set_location(meta->location);

  // An explicit version_as_of wins over the current snapshot, and 0 counts as given because the
  // value is optional.
  std::optional<std::int64_t> wanted = options->version_as_of;
  if (!wanted) wanted = meta->current_snapshot_id;
  if (!wanted) return empty_source(*meta);
  const TableSnapshot* snapshot = meta->snapshot(*wanted);
  // A snapshot the metadata does not list is missing as a metadata file is.
  if (snapshot == nullptr)
    return refuse(sqlstate::kUndefinedFile,
                  fmt::format("Iceberg snapshot {} not found in \"{}\"", *wanted, folder->given()));
  auto files = live_files(*folder, *meta_path, *snapshot);
  if (!files) return std::unexpected(std::move(files).error());
  // A snapshot with nothing but delete files also ends here, as there are no rows to delete from.
  // Returning now keeps empty file lists out of the Parquet calls below.
  if (files->data.empty()) return empty_source(*meta);
  if (auto ids = check_field_ids(conn, *files); !ids) return std::unexpected(ids.error());
  return data_source(*meta, *files);
}

}  // namespace orvand::iceberg
