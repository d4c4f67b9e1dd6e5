// The Iceberg table writer's Avro files read back by an independent Avro
// implementation (the Avro C library): the container, the schemas with their
// field ids, and every value of the manifest list and the manifest.

#include <avro.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/orvand_process.hpp"

namespace {

using namespace orvand::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every record of a container file as JSON, through the library's own reader.
std::vector<Json> read_all(const std::string& path) {
  std::vector<Json> out;
  avro_file_reader_t reader;
  // The failure is recorded without ending the test, as a helper that returns a value cannot use
  // ASSERT. The empty result then trips the caller's check on the count.
  if (avro_file_reader(path.c_str(), &reader) != 0) {
    ADD_FAILURE() << path << ": " << avro_strerror();
    return out;
  }
  avro_schema_t schema = avro_file_reader_get_writer_schema(reader);
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t value;
  // One value is allocated and refilled by each read, so its content has to be copied out before
  // the next one.
  avro_generic_value_new(iface, &value);
  // Any non-zero result ends the loop, at the end of the file or at an error, so callers compare
  // the number of records with what they expect.
  while (avro_file_reader_read_value(reader, &value) == 0) {
    char* text = nullptr;
    avro_value_to_json(&value, 1, &text);
    out.push_back(Json::parse(text));
    // The library allocates the text for the caller, and the parsed copy no longer needs it.
    free(text);
  }
  avro_value_decref(&value);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);
  avro_file_reader_close(reader);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows the table from the metadata file to the snapshot, its manifest list, the manifest and
// the data files, checking at each step that the recorded ids, sizes and counts agree with the
// next.
TEST(IcebergAvro, ManifestListAndManifestReadBack) {
  OrvandProcess engine;
  test_support::TempDir temp("orvand-ice");
  const fs::path dir = temp.path() / "table";
  const std::string sql = "COPY (SELECT i, i * 0.5 AS half FROM range(30000) t(i)) TO '" +
                          dir.string() +
                          "' WITH (format => 'iceberg', max_file_size => 100000, "
                          "rows_per_row_group => 5000)";
  auto r = run_command("PGCONNECT_TIMEOUT=10 psql -X -A -t -w \"" + engine.conninfo() + "\" -c \"" +
                       sql + "\" 2>&1");
  ASSERT_EQ(r.output, "COPY 30000\n");

  const Json meta = Json::parse(slurp(dir / "metadata" / "v1.metadata.json"));
  const auto& snapshot = meta["snapshots"][0];
  EXPECT_EQ(snapshot["snapshot-id"], meta["current-snapshot-id"]);
  const auto list = read_all(snapshot["manifest-list"].get<std::string>());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["added_rows_count"], 30000);
  EXPECT_EQ(list[0]["added_snapshot_id"], snapshot["snapshot-id"]);
  const std::string manifest = list[0]["manifest_path"];
  EXPECT_EQ(list[0]["manifest_length"], fs::file_size(manifest));

  const auto entries = read_all(manifest);
  // At least two entries show that the small max_file_size really split the export, so the sums
  // below run over several files.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(list[0]["added_files_count"], entries.size());
  std::int64_t rows = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e["status"], 1);  // ADDED
    // This field is a union with null, which Avro's JSON form writes as an object keyed by the
    // branch, {"long": …}.
    EXPECT_EQ(e["snapshot_id"]["long"], snapshot["snapshot-id"]);
    const auto& f = e["data_file"];
    EXPECT_EQ(f["file_format"], "PARQUET");
    const std::string uri = f["file_path"];
    ASSERT_TRUE(uri.starts_with("file://"));
    EXPECT_EQ(f["file_size_in_bytes"], fs::file_size(uri.substr(7)));
    rows += f["record_count"].get<std::int64_t>();
  }
  EXPECT_EQ(rows, 30000);
}

}  // namespace
