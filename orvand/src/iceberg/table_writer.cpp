/*
 * Writes the result of a query as a new, unpartitioned Iceberg table of format version 2 with a
 * single snapshot. The query is described to fix the columns, DuckDB copies its rows into Parquet
 * files, and those files are then listed to learn their row counts and sizes. The metadata is
 * built from the inside out: manifest, manifest list, metadata file, version hint, each naming or
 * measuring what was written before it. Helpers report failure through an optional that is empty
 * on success, and write_table returns at the first one set.
 */
#include "iceberg/table_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <orvandb/core/protocol/codes.hpp>

#include "engine/duck_exec.hpp"
#include "engine/json_text.hpp"
#include "files/parquet_source.hpp"
#include "iceberg/avro_writer.hpp"
#include "sql/quote.hpp"

namespace orvand::iceberg {

namespace {

namespace fs = std::filesystem;
namespace sqlstate = orvandb::core::protocol::sqlstate;
using Json = nlohmann::ordered_json;

// A column's place in the vector is its identity: index i becomes field id i + 1 in both the
// Parquet files and the table schema, so the vector must not be reordered between the two.
struct Column {
  std::string name;
  std::string iceberg_type;
  std::string cast;   // empty: written as it is; else the DuckDB type to cast to
  bool json = false;  // a nested value, written as its JSON text
};

// The Iceberg type of a DuckDB column type (as DESCRIBE spells it), and the
// cast that makes the Parquet column match it.
Column map_column(std::string name, const std::string& t) {
  // Iceberg has just two integer types, so narrower ones are widened: UINTEGER reaches
  // 4,294,967,295, too much for int, and becomes long. UBIGINT needs up to 20 digits and goes to
  // decimal(38, 0); a HUGEINT beyond 38 digits fails its cast, and with it the copy.
  Column c{std::move(name), "string", ""};
  auto set = [&](std::string ice, std::string cast = "") {
    c.iceberg_type = std::move(ice);
    c.cast = std::move(cast);
  };
  if (t == "BOOLEAN")
    set("boolean");
  else if (t == "INTEGER")
    set("int");
  else if (t == "TINYINT" || t == "SMALLINT" || t == "UTINYINT" || t == "USMALLINT")
    set("int", "INTEGER");
  else if (t == "BIGINT")
    set("long");
  else if (t == "UINTEGER")
    set("long", "BIGINT");
  else if (t == "UBIGINT" || t == "HUGEINT" || t == "UHUGEINT")
    set("decimal(38, 0)", "DECIMAL(38,0)");
  else if (t == "FLOAT")
    set("float");
  else if (t == "DOUBLE")
    set("double");
  else if (t.starts_with("DECIMAL(")) {
    // The digits start at offset 8, just after "DECIMAL(". In DECIMAL(18,3) the comma is at 10 and
    // the parenthesis at 12, which yields "18" and "3" and so decimal(18, 3).
    const auto comma = t.find(',');
    const auto close = t.find(')');
    if (comma != std::string::npos && close != std::string::npos)
      set(fmt::format("decimal({}, {})", t.substr(8, comma - 8),
                      t.substr(comma + 1, close - comma - 1)));
    else
      set("string", "VARCHAR");
  } else if (t == "DATE")
    set("date");
  else if (t == "TIME")
    set("time");
  else if (t == "TIMESTAMP")
    set("timestamp");
  else if (t == "TIMESTAMP_S" || t == "TIMESTAMP_MS" || t == "TIMESTAMP_NS")
    set("timestamp", "TIMESTAMP");
  else if (t == "TIMESTAMP WITH TIME ZONE")
    set("timestamptz");
  else if (t == "VARCHAR")
    set("string");
  else if (t == "BLOB")
    set("binary");
  else if (t == "UUID")
    set("uuid");
  else if (files::is_nested(t)) {
    set("string");  // lists, structs, maps, unions: their JSON text
    // The column needs no cast, because copy_select tests this flag first and writes the JSON
    // text.
    c.json = true;
  } else
    set("string", "VARCHAR");  // intervals …: their text form
  return c;
}

// Each byte is the low eight bits of one draw. Bytes 6 and 8 then get the version and variant
// bits: 0xAB becomes 0x4B and 0xFF becomes 0xBF. The dashes before bytes 4, 6, 8 and 10 give the
// usual 8-4-4-4-12 digits.
std::string uuid4(std::mt19937_64& rng) {
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// The argument what is a verb that completes "could not", such as "write" or "create directory".
engine::Refuse io_failure(const std::string& what, const std::string& path,
                          const std::string& why) {
  return engine::Refuse{std::string(sqlstate::kIoError),
                        fmt::format("could not {} \"{}\": {}", what, path, why)};
}

// An existing file is replaced, and an empty result means success. The stream is closed before it
// is tested, because buffered bytes may fail to reach the disk just then; a failed open shows up
// in the same test.
std::optional<std::string> write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::string("write failed");
  return std::nullopt;
}

// Avro data carries no field names, so add_manifest_entry must write its values in exactly this
// order and with these types. The partition record has no fields and therefore takes up no bytes
// between file_format and record_count.
constexpr const char* kManifestEntrySchema = R"({"type":"record","name":"manifest_entry","fields":[
{"name":"status","type":"int","field-id":0},
{"name":"snapshot_id","type":["null","long"],"default":null,"field-id":1},
{"name":"sequence_number","type":["null","long"],"default":null,"field-id":3},
{"name":"file_sequence_number","type":["null","long"],"default":null,"field-id":4},
{"name":"data_file","type":{"type":"record","name":"r2","fields":[
{"name":"content","type":"int","doc":"Contents of the file: 0=data, 1=position deletes, 2=equality deletes","field-id":134},
{"name":"file_path","type":"string","doc":"Location URI with FS scheme","field-id":100},
{"name":"file_format","type":"string","doc":"File format name: avro, orc, or parquet","field-id":101},
{"name":"partition","type":{"type":"record","name":"r102","fields":[]},"field-id":102},
{"name":"record_count","type":"long","doc":"Number of records in the file","field-id":103},
{"name":"file_size_in_bytes","type":"long","doc":"Total file size in bytes","field-id":104}
]},"field-id":2}]})";

// The 13 fields here are matched one for one, in order, by the writes in add_manifest_file; a
// change to either needs the same change in the other.
constexpr const char* kManifestFileSchema = R"({"type":"record","name":"manifest_file","fields":[
{"name":"manifest_path","type":"string","doc":"Location URI with FS scheme","field-id":500},
{"name":"manifest_length","type":"long","doc":"Total file size in bytes","field-id":501},
{"name":"partition_spec_id","type":"int","field-id":502},
{"name":"content","type":"int","doc":"Contents of the manifest: 0=data, 1=deletes","field-id":517},
{"name":"sequence_number","type":"long","doc":"Sequence number when the manifest was added","field-id":515},
{"name":"min_sequence_number","type":"long","doc":"Lowest sequence number in the manifest","field-id":516},
{"name":"added_snapshot_id","type":"long","doc":"Snapshot ID that added the manifest","field-id":503},
{"name":"added_files_count","type":"int","doc":"Added entry count","field-id":504},
{"name":"existing_files_count","type":"int","doc":"Existing entry count","field-id":505},
{"name":"deleted_files_count","type":"int","doc":"Deleted entry count","field-id":506},
{"name":"added_rows_count","type":"long","doc":"Added rows count","field-id":512},
{"name":"existing_rows_count","type":"long","doc":"Existing rows count","field-id":513},
{"name":"deleted_rows_count","type":"long","doc":"Deleted rows count","field-id":514}]})";

// The path is where the file lies on disk, which can differ from the name the table gives it. The
// conversion is made when the manifest entry is written.
struct DataFile {
  std::string path;  // absolute
  std::int64_t rows = 0;
  std::int64_t size = 0;
};

// Columns and their Iceberg types, from the query's own description.
std::optional<engine::Outcome> describe_columns(duckdb_connection conn, const std::string& query,
                                                std::vector<Column>& columns) {
  // DESCRIBE gives the result's column names and types without running the query, the name in the
  // first cell and the type in the second. The alias is there because the query is used as a
  // subquery.
  auto described = engine::query_text(conn, "DESCRIBE SELECT * FROM (" + query + ") AS __orvan_q");
  if (!described) return std::move(described).error();
  for (auto& row : *described) {
    if (row.size() < 2) continue;
    columns.push_back(map_column(row[0], row[1]));
  }
  if (columns.empty())
    return engine::Refuse{std::string(sqlstate::kFeatureNotSupported),
                          "an Iceberg table needs at least one column"};
  return std::nullopt;
}

// The Parquet options of the copy, and its `target`: one file, or the data
// folder when files are cut at a size.
std::string parquet_options(const std::string& field_ids, const WriteOptions& options,
                            const std::string& write_id, const fs::path& data_dir,
                            std::string& target) {
  std::string copy_options =
      fmt::format("FORMAT parquet, FIELD_IDS {}, COMPRESSION {}", field_ids, options.codec);
  if (options.rows_per_row_group)
    copy_options += fmt::format(", ROW_GROUP_SIZE {}", *options.rows_per_row_group);
  if (options.max_file_size) {
    // With a size limit DuckDB may write several files, so the target is the folder and {i} stands
    // for the file's number. The pattern is passed to fmt as an argument, which leaves its braces
    // untouched.
    copy_options += fmt::format(", FILE_SIZE_BYTES {}, FILENAME_PATTERN {}", *options.max_file_size,
                                sql::quote_literal(write_id + "-{i}"));
    target = data_dir.string();
  } else {
    // A single file gets the number 0, so its name has the same form as the first file of a split
    // copy.
    target = (data_dir / (write_id + "-0.parquet")).string();
  }
  return copy_options;
}

// The statement that writes the query's rows as the table's columns, and the
// Parquet field ids (`field_ids`) that tie each column to its Iceberg field.
std::string copy_select(const std::vector<Column>& columns, const std::string& query,
                        std::string& field_ids) {
  // Both texts are built in one pass so that they list the same columns. A SMALLINT column n in
  // first place gives CAST(n AS INTEGER) AS n in the select list and 'n': 1 in the ids.
  std::string select = "SELECT ";
  field_ids = "{";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    const std::string q = sql::quote_identifier(c.name);
    if (i > 0) {
      select += ", ";
      field_ids += ", ";
    }
    // An expression would otherwise be named after its own text, and the field ids, which are
    // keyed by column name, would not find it. Hence the alias back to the original name.
    if (c.json)
      select += fmt::format("{} AS {}", engine::json_text_of(q), q);
    else
      select += c.cast.empty() ? q : fmt::format("CAST({} AS {}) AS {}", q, c.cast, q);
    // table_schema numbers its fields by the same rule. If the two differed, readers that match by
    // id would take the wrong column or find none.
    field_ids += fmt::format("{}: {}", sql::quote_literal(c.name), i + 1);
  }
  field_ids += "}";
  select += " FROM (" + query + ") AS __orvan_q";
  return select;
}

// The data files the copy wrote, by name: per file the rows Parquet's footer
// records and the size on disk.
std::optional<engine::Outcome> list_data_files(duckdb_connection conn, const fs::path& data_dir,
                                               std::vector<DataFile>& files) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    if (entry.path().extension() != ".parquet") continue;
    files.push_back({entry.path().string(), 0, static_cast<std::int64_t>(entry.file_size(ec))});
  }
  if (ec) return io_failure("list", data_dir.string(), ec.message());
  // Directory order is unspecified, so sorting makes the manifest's order repeatable. It compares
  // text, which puts "-10.parquet" before "-2.parquet".
  std::sort(files.begin(), files.end(),
            [](const DataFile& a, const DataFile& b) { return a.path < b.path; });
  for (auto& f : files) {
    // The count comes from the file's footer, so no rows are scanned for it.
    auto meta = engine::query_text(
        conn, "SELECT num_rows FROM parquet_file_metadata(" + sql::quote_literal(f.path) + ")");
    if (!meta) return std::move(meta).error();
    if (!meta->empty() && !meta->front().empty()) f.rows = std::stoll(meta->front()[0]);
  }
  return std::nullopt;
}

// The result is used twice, as text in the manifest's header and as the one schema of the metadata
// file, so both describe the same fields.
Json table_schema(const std::vector<Column>& columns) {
  Json schema = Json::object();
  schema["type"] = "struct";
  schema["schema-id"] = 0;
  Json fields = Json::array();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Json f = Json::object();
    f["id"] = i + 1;
    f["name"] = columns[i].name;
    // The query's columns may hold NULLs and their nullability is not looked at, so each field is
    // declared optional.
    f["required"] = false;
    f["type"] = columns[i].iceberg_type;
    fields.push_back(std::move(f));
  }
  schema["fields"] = std::move(fields);
  return schema;
}

// The manifest's ADDED entry for one data file, `name` as the table names it.
void add_manifest_entry(AvroEncoder& entries, const DataFile& f, const std::string& name,
                        std::int64_t snapshot_id, std::int64_t sequence) {
  entries.write_int(1);  // status ADDED
  // Index 1 picks the "long" branch of the ["null", "long"] union, and the value must follow at
  // once. The same pair is written for the snapshot id and both sequence numbers.
  entries.write_union_index(1);
  entries.write_long(snapshot_id);
  entries.write_union_index(1);
  entries.write_long(sequence);
  entries.write_union_index(1);
  entries.write_long(sequence);
  entries.write_int(0);  // content: data
  entries.write_string("file://" + name);
  entries.write_string("PARQUET");
  entries.write_long(f.rows);
  entries.write_long(f.size);
}

// The manifest list's one entry: the manifest `name` of `size` bytes.
void add_manifest_file(AvroEncoder& list, const std::string& name, std::size_t size,
                       std::int64_t sequence, std::int64_t snapshot_id, std::size_t file_count,
                       std::int64_t total_rows) {
  list.write_string(name);
  // This is the length of the finished manifest container, so the manifest has to be complete
  // before its list entry is made.
  list.write_long(static_cast<std::int64_t>(size));
  list.write_int(0);  // partition layout id: unpartitioned
  list.write_int(0);  // content: data
  // The number is written twice, as the manifest's own sequence number and as the lowest one in
  // it; they agree because all its entries share one sequence.
  list.write_long(sequence);
  list.write_long(sequence);
  list.write_long(snapshot_id);
  // The file counts follow in the order added, existing, deleted, and the row counts below repeat
  // that order. A new table has just added ones, so the others are 0.
  list.write_int(static_cast<std::int32_t>(file_count));
  list.write_int(0);
  list.write_int(0);
  list.write_long(total_rows);
  list.write_long(0);
  list.write_long(0);
}

// The one snapshot a new table has.
struct Snapshot {
  std::int64_t id = 0;
  std::int64_t sequence = 0;
  std::int64_t now_ms = 0;
  std::int64_t total_rows = 0;
  std::size_t file_count = 0;
  // The list's name as the table gives it, under the table's location rather than the folder
  // written to.
  std::string manifest_list;
};

// The table's first metadata file.
Json table_metadata(const Json& schema, std::size_t column_count, const std::string& location,
                    const std::string& codec, const std::string& table_uuid,
                    const Snapshot& snapshot) {
  Json meta = Json::object();
  meta["format-version"] = 2;
  meta["table-uuid"] = table_uuid;
  meta["location"] = location;
  meta["last-sequence-number"] = snapshot.sequence;
  meta["last-updated-ms"] = snapshot.now_ms;
  // Field ids run from 1 without gaps, so the highest equals the number of columns: a table of
  // three columns records 3, and the next column added would get 4.
  meta["last-column-id"] = column_count;
  meta["current-schema-id"] = 0;
  meta["schemas"] = Json::array({schema});
  meta["default-spec-id"] = 0;
  meta["partition-specs"] = Json::array({Json{{"spec-id", 0}, {"fields", Json::array()}}});
  // Iceberg numbers partition fields from 1000, so 999 says that none has been assigned yet.
  meta["last-partition-id"] = 999;
  meta["default-sort-order-id"] = 0;
  meta["sort-orders"] = Json::array({Json{{"order-id", 0}, {"fields", Json::array()}}});
  meta["properties"] = Json{{"write.parquet.compression-codec", codec}};
  meta["current-snapshot-id"] = snapshot.id;
  // The main branch must point at the same snapshot as current-snapshot-id.
  meta["refs"] = Json{{"main", Json{{"snapshot-id", snapshot.id}, {"type", "branch"}}}};
  Json summary = Json::object();
  summary["operation"] = "append";
  // Iceberg keeps summary values as strings, hence the conversions. Added and total figures are
  // equal because no snapshot came before this one.
  summary["added-data-files"] = std::to_string(snapshot.file_count);
  summary["added-records"] = std::to_string(snapshot.total_rows);
  summary["total-records"] = std::to_string(snapshot.total_rows);
  summary["total-data-files"] = std::to_string(snapshot.file_count);
  Json entry = Json::object();
  entry["sequence-number"] = snapshot.sequence;
  entry["snapshot-id"] = snapshot.id;
  entry["timestamp-ms"] = snapshot.now_ms;
  entry["summary"] = std::move(summary);
  entry["manifest-list"] = snapshot.manifest_list;
  entry["schema-id"] = 0;
  meta["snapshots"] = Json::array({entry});
  meta["snapshot-log"] =
      Json::array({Json{{"timestamp-ms", snapshot.now_ms}, {"snapshot-id", snapshot.id}}});
  // Empty because no earlier metadata file exists for this table.
  meta["metadata-log"] = Json::array();
  return meta;
}

}  // namespace

engine::Outcome write_table(duckdb_connection conn, const std::string& query,
                            const std::string& dir_text, const WriteOptions& options) {
  std::error_code ec;
  // The path is made absolute and normal so that the files' paths relative to it, taken further
  // down, come out plain, as in "data/a-0.parquet".
  const fs::path dir = fs::absolute(fs::path(dir_text), ec).lexically_normal();
  if (ec) return io_failure("resolve", dir_text, ec.message());
  // A metadata folder is taken as the sign of an existing table. The test stands before the first
  // write, so a refused call changes nothing on disk.
  if (fs::exists(dir / "metadata", ec))
    return engine::Refuse{std::string(sqlstate::kDuplicateObject),
                          fmt::format("an Iceberg table already exists at \"{}\"", dir_text)};
  const fs::path home = options.location ? fs::path(*options.location).lexically_normal() : dir;
  // Normalising keeps a trailing slash, which is cut off here; the size test spares the root "/"
  // from becoming empty.
  std::string location = home.string();
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  const fs::path data_dir = dir / "data", meta_dir = dir / "metadata";
  // A file written under `dir` as the table's files name it.
  const auto named = [&](const fs::path& written) {
    // With dir "/tmp/t" and location "/srv/t", a file written as "/tmp/t/data/a.parquet" is named
    // "/srv/t/data/a.parquet". Without a location the two paths are the same.
    return (home / written.lexically_relative(dir)).string();
  };

  std::vector<Column> columns;
  // The query is described before the folders are made, so one that does not parse or bind leaves
  // no empty table folder behind.
  if (auto failed = describe_columns(conn, query, columns)) return std::move(*failed);

  fs::create_directories(data_dir, ec);
  if (!ec) fs::create_directories(meta_dir, ec);
  if (ec) return io_failure("create directory", dir_text, ec.message());

  std::random_device rd;
  // The seed joins two draws of the random device, one in the upper 32 bits and one in the lower.
  // This generator then supplies the write id, the snapshot id, the sync marker and the table's
  // UUID.
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  // The data files, the manifest and the manifest list all carry this id in their names, which
  // keeps them distinct from those of another write.
  const std::string write_id = uuid4(rng);

  std::string field_ids;
  // This call also fills field_ids, so it has to come before parquet_options, which puts them into
  // the copy's options.
  const std::string select = copy_select(columns, query, field_ids);

  std::string target;
  const std::string copy_options = parquet_options(field_ids, options, write_id, data_dir, target);
  auto copied = engine::query_text(
      conn, fmt::format("COPY ({}) TO {} ({})", select, sql::quote_literal(target), copy_options));
  if (!copied) return std::move(copied).error();
  std::int64_t total_rows = 0;
  // COPY answers with the number of rows it wrote. This total goes into the manifest list, the
  // summary and the reply, while the manifest's entries use the counts from the footers.
  if (!copied->empty() && !copied->front().empty()) total_rows = std::stoll(copied->front()[0]);

  std::vector<DataFile> files;
  if (auto failed = list_data_files(conn, data_dir, files)) return std::move(*failed);

  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The shift clears the top bit, so the id is never negative as a signed 64-bit number.
  const auto snapshot_id = static_cast<std::int64_t>(rng() >> 1);
  const std::int64_t sequence = 1;

  // Avro uses this 16-byte marker to separate the blocks of a file; the manifest and its list
  // share one value.
  std::array<std::uint8_t, 16> sync{};
  for (auto& x : sync) x = static_cast<std::uint8_t>(rng());

  const Json schema = table_schema(columns);
  const Json partition_spec = Json::array();

  // The manifest: one ADDED entry per data file.
  AvroEncoder entries;
  for (const auto& f : files) add_manifest_entry(entries, f, named(f.path), snapshot_id, sequence);
  const std::string manifest_path = (meta_dir / (write_id + "-m0.avro")).string();
  // The record count given to the container must equal the number of entries encoded above, one
  // for each file. The spec id and the empty field list in the header match the single partition
  // spec in the metadata file.
  const std::string manifest = avro_container(kManifestEntrySchema,
                                              {{"schema", schema.dump()},
                                               {"schema-id", "0"},
                                               {"partition-spec", partition_spec.dump()},
                                               {"partition-spec-id", "0"},
                                               {"format-version", "2"},
                                               {"content", "data"}},
                                              files.size(), entries.bytes(), sync);
  if (auto err = write_file(manifest_path, manifest))
    return io_failure("write", manifest_path, *err);

  AvroEncoder list;
  add_manifest_file(list, named(manifest_path), manifest.size(), sequence, snapshot_id,
                    files.size(), total_rows);
  const std::string list_path =
      (meta_dir / fmt::format("snap-{}-1-{}.avro", snapshot_id, write_id)).string();
  // The sequence number in this header is a literal and has to stay equal to the constant sequence
  // above. The 1 after the header fields is the record count, for the one manifest.
  const std::string list_bytes = avro_container(kManifestFileSchema,
                                                {{"snapshot-id", std::to_string(snapshot_id)},
                                                 {"parent-snapshot-id", "null"},
                                                 {"sequence-number", "1"},
                                                 {"format-version", "2"}},
                                                1, list.bytes(), sync);
  if (auto err = write_file(list_path, list_bytes)) return io_failure("write", list_path, *err);

  // The members are set by position, and the first four are all 64-bit integers, so a swap would
  // still compile. The order must follow the struct.
  const Snapshot snapshot{snapshot_id, sequence,     now_ms,
                          total_rows,  files.size(), named(list_path)};
  const Json meta =
      table_metadata(schema, columns.size(), location, options.codec, uuid4(rng), snapshot);
  // Written after the manifest and its list, so the metadata file does not name anything that is
  // not yet on disk.
  const std::string meta_path = (meta_dir / "v1.metadata.json").string();
  if (auto err = write_file(meta_path, meta.dump(2))) return io_failure("write", meta_path, *err);
  const std::string hint_path = (meta_dir / "version-hint.text").string();
  // The hint comes last and holds the bare version, which choose_metadata in the reader matches to
  // "v1.metadata.json".
  if (auto err = write_file(hint_path, "1")) return io_failure("write", hint_path, *err);
  return engine::Reply{"COPY " + std::to_string(total_rows)};
}

}  // namespace orvand::iceberg
