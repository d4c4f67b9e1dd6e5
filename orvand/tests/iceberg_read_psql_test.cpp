// Reading Iceberg tables under external(…, format => 'iceberg'), with psql 15
// as the client: tables the export writes read back with their values and
// types, a table of our own making with two snapshots, a position delete, a
// renamed column and a written location that is an object-store URL, and
// the damaged and hostile folders that must give clear errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "iceberg/avro_writer.hpp"
#include "support/orvand_process.hpp"

namespace {

using namespace orvand::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvand::iceberg::AvroEncoder;

// `sql` must not hold a double quote (it is passed inside one).
CommandResult psql(const OrvandProcess& engine, const std::string& sql) {
  // The flags skip the user's psqlrc, print bare rows with "|" between columns and never ask for a
  // password. Error messages are merged into the output, so a test can compare them like rows. The
  // shell still expands a dollar sign or a backtick inside the double quotes, so `sql` must not
  // hold those either.
  return run_command("PGCONNECT_TIMEOUT=10 psql -X -A -t -w \"" + engine.conninfo() + "\" -c \"" +
                     sql + "\" 2>&1");
}

// Truncates an existing file, which lets a test replace one part of a finished table.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The location written in the metadata is not where the test tables lie. The reader has to map
// paths under this URL to the folder it was given.
constexpr const char* kLocation = "s3://bucket/wh/t";
// Both ids fit in 64 bits but lie far above 2^53. They differ by one, so passing them through a
// double would make them equal.
constexpr std::int64_t kSnap1 = 7000000000000000001;
constexpr std::int64_t kSnap2 = 7000000000000000002;

// One line of a manifest. The path is written as it stands, so a case can use a URL under the
// table's location, a relative path or one that leads elsewhere.
struct Entry {
  int status;   // 0 existing, 1 added, 2 deleted
  int content;  // 0 data, 1 position deletes, 2 equality deletes
  std::string path;
};

// `records` must hold exactly `n` encoded records in the field order of `schema`, as the bytes
// carry no names or separators. The sync marker is fixed, so the same input gives the same file.
std::string container(const char* schema, std::size_t n, const std::string& records) {
  std::array<std::uint8_t, 16> sync{};
  sync.fill(0x5A);
  return orvand::iceberg::avro_container(schema, {{"format-version", "2"}}, n, records, sync);
}

// A manifest in the shape other writers use, without our writer's extras.
std::string manifest(const std::vector<Entry>& entries) {
  // The writes below follow the field order of the schema at the end of the function; changing one
  // means changing the other.
  AvroEncoder e;
  for (const auto& x : entries) {
    e.write_int(x.status);
    // Index 1 selects "long" in the union of null and long, so the snapshot id follows as a plain
    // long.
    e.write_union_index(1);
    e.write_long(kSnap1);
    e.write_int(x.content);
    e.write_string(x.path);
    e.write_string("PARQUET");
    // Each entry claims one record, although a.parquet has three. The tests still expect all rows,
    // so the claim must not limit what is read.
    e.write_long(1);
  }
  return container(
      R"({"type":"record","name":"manifest_entry","fields":[{"name":"status","type":"int"},
{"name":"snapshot_id","type":["null","long"]},{"name":"data_file","type":{"type":"record",
"name":"r2","fields":[{"name":"content","type":"int"},{"name":"file_path","type":"string"},
{"name":"file_format","type":"string"},{"name":"record_count","type":"long"}]}}]})",
      entries.size(), e.bytes());
}

// Each pair is a manifest's path and its content, 0 for data files and 1 for deletes.
std::string manifest_list(const std::vector<std::pair<std::string, int>>& manifests) {
  AvroEncoder e;
  for (const auto& [path, content] : manifests) {
    e.write_string(path);
    // The length is written as 0 and not as the manifest's real size, so the reader cannot depend
    // on it to load the file.
    e.write_long(0);
    e.write_int(content);
  }
  return container(R"({"type":"record","name":"manifest_file","fields":[
{"name":"manifest_path","type":"string"},{"name":"manifest_length","type":"long"},
{"name":"content","type":"int"}]})",
                   manifests.size(), e.bytes());
}

// Only the name of column 2 varies; its id stays 2. The data files call that column "name", so
// reading it under another name works by id. No data file has id 3, so that column must come back
// as NULL.
Json schema(const std::string& second_name) {
  return Json{
      {"type", "struct"},
      {"schema-id", 0},
      {"fields",
       Json::array(
           {Json{{"id", 1}, {"name", "id"}, {"required", false}, {"type", "long"}},
            Json{{"id", 2}, {"name", second_name}, {"required", false}, {"type", "string"}},
            Json{{"id", 3}, {"name", "added_later"}, {"required", false}, {"type", "double"}}})}};
}

// Each snapshot gets the same timestamp, so only the ids tell them apart.
Json snapshot(std::int64_t id, const std::string& list) {
  return Json{{"snapshot-id", id}, {"timestamp-ms", 0}, {"manifest-list", list}};
}

// Without a current snapshot the id is written as -1, which the reader must take as a table with
// no data and not look up.
Json metadata(const Json& schema_json, const Json& snapshots, std::optional<std::int64_t> current) {
  return Json{{"format-version", 2},
              {"table-uuid", "00000000-0000-4000-8000-000000000000"},
              {"location", kLocation},
              {"current-schema-id", 0},
              {"schemas", Json::array({schema_json})},
              {"current-snapshot-id", current ? Json(*current) : Json(-1)},
              {"snapshots", snapshots}};
}

// The engine, the work folder and the two source data files are shared by the whole suite. Tests
// must therefore give their tables different names, as `make_table` copies files without
// overwriting and throws when one is already there.
class IcebergRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<OrvandProcess>();
    temp_.emplace("orvand-iceberg-read");
    work_ = temp_->path();
    // Data files with field ids 1 (id) and 2 (name), written by the export.
    for (const auto& [name, rows] :
         {std::pair<std::string, std::string>{"a", "(1,'a'),(2,'b'),(3,'c')"},
          {"b", "(4,'d'),(5,'e')"}}) {
      const fs::path scratch = work_ / ("scratch-" + name);
      auto r =
          psql(*engine_, "COPY (SELECT * FROM (VALUES " + rows + ") t(id, name) ORDER BY id) TO '" +
                             scratch.string() + "' WITH (format => 'iceberg')");
      ASSERT_TRUE(r.output.starts_with("COPY")) << r.output;
      // The export picks the file names, so the folder is searched. Should it hold several files,
      // the last one visited would be kept.
      for (const auto& f : fs::directory_iterator(scratch / "data")) data_files_[name] = f.path();
    }
  }
  static void TearDownTestSuite() {
    // The engine is ended first, so that it is gone before the folder it worked in is removed.
    engine_.reset();
    temp_.reset();
  }

  // The table of two snapshots: 1 holds a.parquet; 2 adds b.parquet and a
  // position delete of a.parquet's row 1 (id 2), and its schema renames
  // column 2 to "label" and adds a column no data file has.
  fs::path make_table(const std::string& name) {
    const fs::path t = work_ / name;
    fs::create_directories(t / "data");
    fs::create_directories(t / "metadata");
    fs::copy_file(data_files_["a"], t / "data" / "a.parquet");
    fs::copy_file(data_files_["b"], t / "data" / "b.parquet");
    const std::string loc = kLocation;
    // A position delete names a data file and a row counted from 0, so pos 1 is the second row of
    // a.parquet, (2,'b'). The file is named by its URL under the written location, the same text
    // the manifest uses.
    auto r = psql(*engine_,
                  "COPY (SELECT '" + loc + "/data/a.parquet' AS file_path, 1::BIGINT AS pos) TO '" +
                      (t / "data" / "del.parquet").string() + "' WITH (format => 'parquet')");
    EXPECT_TRUE(r.output.starts_with("COPY")) << r.output;
    const fs::path m = t / "metadata";
    write(m / "m1.avro", manifest({{1, 0, loc + "/data/a.parquet"}}));
    // The third entry has status 2 and names a file that does not exist, so a reader that did not
    // skip deleted entries would fail to open it.
    write(m / "m2.avro", manifest({{0, 0, loc + "/data/a.parquet"},
                                   {1, 0, loc + "/data/b.parquet"},
                                   {2, 0, loc + "/data/gone.parquet"}}));
    // The delete file is listed by a relative path while the data files are listed by URL, so both
    // forms have to work within one snapshot.
    write(m / "m2d.avro", manifest({{1, 1, "data/del.parquet"}}));
    write(m / "snap-1.avro", manifest_list({{loc + "/metadata/m1.avro", 0}}));
    write(m / "snap-2.avro",
          manifest_list({{loc + "/metadata/m2.avro", 0}, {loc + "/metadata/m2d.avro", 1}}));
    Json v1 = metadata(schema("name"),
                       Json::array({snapshot(kSnap1, loc + "/metadata/snap-1.avro")}), kSnap1);
    // Drops the third field, "added_later". The first metadata file thus describes two columns,
    // and the number of columns in a result shows which metadata file was read.
    v1["schemas"][0]["fields"].erase(2);
    write(m / "v1.metadata.json", v1.dump());
    write(m / "v2.metadata.json",
          metadata(schema("label"),
                   Json::array({snapshot(kSnap1, loc + "/metadata/snap-1.avro"),
                                snapshot(kSnap2, loc + "/metadata/snap-2.avro")}),
                   kSnap2)
              .dump());
    // The hint ends in a newline, which must not become part of the version.
    write(m / "version-hint.text", "2\n");
    return t;
  }

  // `options` is pasted in after the format, so it must start with a comma. Sorting by the first
  // column fixes the row order across data files. An error comes back as text in place of the
  // rows.
  std::string read(const fs::path& t, const std::string& options = "",
                   const std::string& select = "*") {
    return psql(*engine_, "SELECT " + select + " FROM external('" + t.string() +
                              "', format => 'iceberg'" + options + ") ORDER BY 1")
        .output;
  }

  inline static std::unique_ptr<OrvandProcess> engine_;
  // Optional, so that the folder is created in the suite's setup and removed in its teardown and
  // not at program start and exit.
  inline static std::optional<test_support::TempDir> temp_;
  inline static fs::path work_;
  inline static std::map<std::string, fs::path> data_files_;
};

TEST_F(IcebergRead, ExportedTableReadsBackWithItsValuesAndTypes) {
  const std::string dir = (work_ / "exported").string();
  // The columns cover types that could change on the way through Iceberg. A SMALLINT returns as
  // INTEGER, which is why the comparison below casts it, and one column holds nothing but NULLs.
  const std::string query =
      "SELECT i AS n, i * 2 AS big, i / 4 AS dbl, 'r' || i AS txt, DATE '2024-01-01' + i::INT AS "
      "day, TIMESTAMP '2024-01-01 10:00:00' + INTERVAL (i) SECOND AS ts, (i / 8)::DECIMAL(10,2) "
      "AS money, i % 2 = 0 AS even, i::SMALLINT AS small, NULL::INTEGER AS nothing FROM range(1, "
      "3001) t(i)";
  auto r = psql(*engine_, "COPY (" + query + ") TO '" + dir +
                              "' WITH (format => 'iceberg', max_file_size => 20000)");
  ASSERT_EQ(r.output, "COPY 3000\n");
  // The sum of 1 to 3000 is 3000 * 3001 / 2 = 4501500. The row count also completes the EXCEPT ALL
  // below, which looks one way only: with 3000 rows on both sides and none left over, the two sets
  // are equal.
  EXPECT_EQ(psql(*engine_, "SELECT count(*), sum(n), count(DISTINCT txt) FROM external('" + dir +
                               "', format => 'iceberg')")
                .output,
            "3000|4501500|3000\n");
  // Every value as it was: nothing in the difference either way.
  EXPECT_EQ(psql(*engine_, "SELECT count(*) FROM (SELECT * FROM external('" + dir +
                               "', format => 'iceberg') EXCEPT ALL SELECT n, big, dbl, txt, day, "
                               "ts, money, even, small::INTEGER, nothing FROM (" +
                               query + "))")
                .output,
            "0\n");
  EXPECT_EQ(psql(*engine_, "CREATE TABLE exported_back AS SELECT * FROM external('" + dir +
                               "', format => 'iceberg')")
                .output,
            "SELECT 3000\n");
  EXPECT_EQ(psql(*engine_,
                 "SELECT typeof(n), typeof(big), typeof(dbl), typeof(txt), typeof(day), "
                 "typeof(ts), typeof(money), typeof(even), typeof(small), "
                 "typeof(nothing) FROM external('" +
                     dir + "', format => 'iceberg') LIMIT 1")
                .output,
            "BIGINT|BIGINT|DOUBLE|VARCHAR|DATE|TIMESTAMP|DECIMAL(10,2)|BOOLEAN|INTEGER|INTEGER\n");
}

TEST_F(IcebergRead, SnapshotsDeletesRenamesAndTheMetadataFileChoice) {
  const fs::path t = make_table("two-snapshots");
  // Row 2 is gone through the position delete and rows 4 and 5 come from b.parquet. The empty last
  // column is "added_later", as psql prints NULL as nothing.
  const std::string now = "1|a|\n3|c|\n4|d|\n5|e|\n";
  EXPECT_EQ(read(t), now);
  EXPECT_EQ(read(t, "", "label"), "a\nc\nd\ne\n");
  // The older snapshot brings row 2 back, since its manifest list names no deletes. The trailing
  // column stays, because the schema is still the current one of the chosen metadata file.
  EXPECT_EQ(read(t, ", version_as_of => " + std::to_string(kSnap1)), "1|a|\n2|b|\n3|c|\n");
  EXPECT_EQ(read(t, ", version_as_of => " + std::to_string(kSnap2)), now);
  // The first metadata file knows only snapshot 1 and the old names.
  EXPECT_EQ(read(t, ", metadata_filename => 'v1.metadata.json'", "name"), "a\nb\nc\n");
  // The option name is in capitals and must work all the same. The file named here lists only
  // snapshot 1, so asking for the second one is an error even though v2 knows it.
  EXPECT_EQ(read(t, ", METADATA_FILENAME => 'v1.metadata.json', version_as_of => " +
                        std::to_string(kSnap2)),
            "ERROR:  Iceberg snapshot 7000000000000000002 not found in \"" + t.string() + "\"\n");
  // The version hint, then the highest version when there is no hint.
  write(t / "metadata" / "version-hint.text", "1");
  // Two columns and no trailing separator show that v1 was read, although v2 is still there.
  EXPECT_EQ(read(t), "1|a\n2|b\n3|c\n");
  fs::remove(t / "metadata" / "version-hint.text");
  EXPECT_EQ(read(t), now);
  // The other common naming has a padded number and a UUID. The number must be compared as a
  // number: 10 beats the 1 of v1.metadata.json, while by text "00010" would sort before "v1".
  fs::rename(t / "metadata" / "v2.metadata.json",
             t / "metadata" / "00010-8f1d2c3a-0000-4000-8000-000000000000.metadata.json");
  EXPECT_EQ(read(t), now);
  // The metadata elsewhere uses -1 for having no snapshot, but as a requested version it must be
  // reported as not found, like any other unknown id.
  for (const std::string v : {"-1", "12"}) {
    EXPECT_EQ(read(t, ", version_as_of => " + v),
              "ERROR:  Iceberg snapshot " + v + " not found in \"" + t.string() + "\"\n");
  }
}

TEST_F(IcebergRead, GlobCharactersInTheFolderNameAreLiteral) {
  // A neighbour that a pattern "a*b" would also match must not be read.
  const fs::path t = make_table("glob-a*b[1]?");
  // Taken as a pattern, the first name matches both neighbours, since "[1]" stands for the
  // character 1 and "?" for any one character. Their rows would then raise the counts of 4 and 3
  // expected below.
  make_table("glob-aXb1?");
  make_table("glob-a*b1?");
  EXPECT_EQ(read(t, "", "count(*)"), "4\n");
  EXPECT_EQ(read(t, ", version_as_of => " + std::to_string(kSnap1), "count(*)"), "3\n");
}

TEST_F(IcebergRead, FormatVersionOneWithManifestPathsInTheSnapshot) {
  const fs::path t = work_ / "v1";
  fs::create_directories(t / "metadata");
  fs::create_directories(t / "data");
  fs::copy_file(data_files_["a"], t / "data" / "a.parquet");
  // Version 1 entries have no content field; the snapshot names its manifests.
  AvroEncoder e;
  // Status 1, then the path and format, in the order of the short schema below. The format is in
  // lower case here, unlike in the other manifests, and must be accepted too.
  e.write_int(1);
  e.write_string("data/a.parquet");
  e.write_string("parquet");
  write(t / "metadata" / "m.avro", container(R"({"type":"record","name":"manifest_entry","fields":[
{"name":"status","type":"int"},{"name":"data_file","type":{"type":"record","name":"r2",
"fields":[{"name":"file_path","type":"string"},{"name":"file_format","type":"string"}]}}]})",
                                             1, e.bytes()));
  // This form has a single "schema" where the other tables have a list and an id. The location
  // does not match the folder, so the relative paths of the manifest and the data file have to
  // resolve against the folder being read.
  Json meta{
      {"format-version", 1},
      {"location", "/somewhere/else"},
      {"schema",
       Json{{"type", "struct"},
            {"fields",
             Json::array(
                 {Json{{"id", 1}, {"name", "id"}, {"required", true}, {"type", "long"}},
                  Json{{"id", 2}, {"name", "name"}, {"required", false}, {"type", "string"}}})}}},
      {"current-snapshot-id", 3},
      {"snapshots",
       Json::array({Json{{"snapshot-id", 3}, {"manifests", Json::array({"metadata/m.avro"})}}})}};
  write(t / "metadata" / "v1.metadata.json", meta.dump());
  EXPECT_EQ(read(t), "1|a\n2|b\n3|c\n");
}

TEST_F(IcebergRead, NoSnapshotIsAnEmptyTypedResult) {
  const fs::path t = work_ / "empty";
  fs::create_directories(t / "metadata");
  write(t / "metadata" / "v1.metadata.json",
        metadata(schema("name"), Json::array(), std::nullopt).dump());
  // A table without snapshots gives no rows and, just as important, no error text, since `read`
  // would return that as output.
  EXPECT_EQ(read(t), "");
  EXPECT_EQ(psql(*engine_, "CREATE TABLE empty_back AS SELECT * FROM external('" + t.string() +
                               "', format => 'iceberg')")
                .output,
            "SELECT 0\n");
  // The types survive a union with a row of NULLs.
  EXPECT_EQ(psql(*engine_,
                 "SELECT typeof(id), typeof(name), typeof(added_later) FROM (SELECT * "
                 "FROM external('" +
                     t.string() + "', format => 'iceberg') UNION ALL SELECT NULL, NULL, NULL)")
                .output,
            "BIGINT|VARCHAR|DOUBLE\n");
}

TEST_F(IcebergRead, DamagedAndHostileTablesAreClearErrors) {
  // `damage` changes a freshly made table before it is read, and does nothing where the fault is
  // in the options alone.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string options;
    std::string error;  // a part of the message
  };
  const std::string loc = kLocation;
  const std::vector<Case> cases = {
      {"no metadata folder", [](const fs::path& t) { fs::remove_all(t / "metadata"); }, "",
       "no Iceberg metadata file found in"},
      {"named metadata missing", [](const fs::path&) {},
       ", metadata_filename => 'v9.metadata.json'", "No such file or directory"},
      {"named metadata outside", [](const fs::path&) {},
       ", metadata_filename => '../data/a.parquet'", "must name a file in the table's metadata"},
      {"metadata not json",
       [](const fs::path& t) {
         // The JSON is cut off after a key. The version hint names this file, so it is read
         // without any option.
         write(t / "metadata" / "v2.metadata.json", "{\"format-version\":");
       },
       "", "invalid Iceberg metadata file"},
      {"metadata a fifo",
       [](const fs::path& t) {
         // The regular file has to go first, as mkfifo fails on a name that exists. Opening a fifo
         // that has no writer blocks, so the reader must look at the file type before it opens the
         // file, or the test would hang.
         fs::remove(t / "metadata" / "v2.metadata.json");
         ::mkfifo((t / "metadata" / "v2.metadata.json").c_str(), 0600);
       },
       ", metadata_filename => 'v2.metadata.json'", "is not a regular file"},
      {"manifest list garbage",
       [](const fs::path& t) { write(t / "metadata" / "snap-2.avro", "Obj\x01garbage"); }, "",
       "invalid Iceberg manifest file"},
      {"data file outside",
       [](const fs::path& t) {
         // The path is absolute and not under the table's written location, so it must be refused
         // and not opened.
         write(t / "metadata" / "m2.avro", manifest({{1, 0, "/etc/passwd"}}));
       },
       "", "lies outside the table folder"},
      {"relative path climbing out",
       [](const fs::path& t) {
         write(t / "metadata" / "m2.avro", manifest({{1, 0, "../two-snapshots/data/a.parquet"}}));
       },
       "", "lies outside the table folder"},
      {"link leading out",
       [loc](const fs::path& t) {
         // By its name the link is inside the table folder, so comparing path text is not enough:
         // the check has to follow the link to its target.
         fs::create_symlink("/etc/passwd", t / "data" / "link.parquet");
         write(t / "metadata" / "m2.avro", manifest({{1, 0, loc + "/data/link.parquet"}}));
       },
       "", "lies outside the table folder"},
      {"another bucket",
       [](const fs::path& t) {
         // Everything after the bucket is the same as in a valid path, so the whole location must
         // match and not just its tail.
         write(t / "metadata" / "m2.avro", manifest({{1, 0, "s3://other/wh/t/data/a.parquet"}}));
       },
       "", "lies outside the table folder"},
      {"equality deletes",
       [loc](const fs::path& t) {
         // Content 2 marks equality deletes. Skipping such a file would bring deleted rows back,
         // so the read has to fail instead.
         write(t / "metadata" / "m2d.avro", manifest({{1, 2, loc + "/data/del.parquet"}}));
       },
       "", "Iceberg equality deletes are not supported"},
      {"data file without field ids",
       [this](const fs::path& t) {
         // Replaces b.parquet with a plain export that has the right column names but no field
         // ids. Columns are matched by id, so the names must not be used as a fallback.
         psql(*engine_, "COPY (SELECT 9::BIGINT AS id, 'z' AS name) TO '" +
                            (t / "data" / "b.parquet").string() + "' WITH (format => 'parquet')");
       },
       "", "has no column field ids"},
      {"data file missing", [](const fs::path& t) { fs::remove(t / "data" / "b.parquet"); }, "",
       "No such file or directory"},
      {"unknown option", [](const fs::path&) {}, ", snapshot => 1",
       "unknown option \"snapshot\" for format \"iceberg\""},
      {"version not a number", [](const fs::path&) {}, ", version_as_of => 'x'",
       "version_as_of must be a whole number"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered table, so the damage done by one cannot reach the next.
    const fs::path t = make_table("broken-" + std::to_string(n++));
    c.damage(t);
    const std::string out = read(t, c.options);
    // Both checks are needed: the output must be an error from its first character on, with no
    // rows before it, and must be the expected error and not some other failure.
    EXPECT_TRUE(out.starts_with("ERROR:")) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
  }
  // The last two checks give a path that is not a table folder at all: one that does not exist and
  // one that is a data file.
  EXPECT_NE(read(work_ / "nowhere").find("No such file or directory"), std::string::npos);
  EXPECT_NE(read(data_files_["a"]).find("is not a directory"), std::string::npos);
}

}  // namespace
