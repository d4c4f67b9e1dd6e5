/*
 * Checks the JSON records that describe a query, an export or a load: which keys appear, in which
 * order, and how rates are derived from rows, bytes and milliseconds. Most tests fill a record,
 * turn it into a tree and look at keys and values. The last one compares two ways of producing the
 * same text, the tree printed and then escaped against the version a record writes directly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/mcp/json_rpc.hpp"
#include "platform/mcp/json_string.hpp"
#include "stats/stats.hpp"

namespace {

using rurezor::stats::ExportStats;
using rurezor::stats::IngestStats;
using rurezor::stats::QueryStats;

// The ordered JSON type keeps keys in the order they were inserted, so comparing this list checks
// their order as well as their presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The rate is rows times 1000 divided by milliseconds, rounded down: 30 rows in 100 ms give 300,
// and 1 row in 3 ms gives 333. With an elapsed time of 0 there is nothing to divide by and the row
// count itself is the rate, so 30 stays 30.
TEST(QueryStats, ScanRateIsTruncatedPerSecond) {
  struct Case {
    std::uint64_t scanned, elapsed, rate;
  };
  for (const Case c : {Case{30, 100, 300}, Case{30, 0, 30}, Case{1, 3, 333}, Case{0, 5, 0}}) {
    SCOPED_TRACE(c.elapsed);
    QueryStats s{.operation = "query", .rows_scanned = c.scanned, .elapsed_ms = c.elapsed};
    const auto j = s.to_json();
    // The type matters as well as the value: a floating-point 300.0 would print differently for
    // the client.
    EXPECT_TRUE(j["scan_rate_rows_sec"].is_number_unsigned());
    EXPECT_EQ(j["scan_rate_rows_sec"].get<std::uint64_t>(), c.rate);
  }
}

// Fields not named in the initialiser keep their defaults. A query that touched no table still has
// to deliver an empty array, not null and not a missing key.
TEST(QueryStats, KeysInOrderAndEmptyTablesArray) {
  QueryStats s{.operation = "query"};
  const auto j = s.to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"operation", "rows_returned", "rows_scanned",
                                                  "elapsed_ms", "result_size_bytes",
                                                  "tables_touched", "scan_rate_rows_sec"}));
  EXPECT_TRUE(j["tables_touched"].is_array());
  EXPECT_TRUE(j["tables_touched"].empty());
}

TEST(ExportStats, RowsPerSecond) {
  ExportStats none{.operation = "export", .rows = 0, .elapsed_ms = 0};
  EXPECT_EQ(none.to_json()["rows_per_sec"].get<std::uint64_t>(), 0u);
  // 5 rows in 2000 ms are 2.5 per second, which is cut to 2.
  ExportStats some{
      .operation = "export", .rows = 5, .elapsed_ms = 2000, .format = "csv", .output_path = "/o"};
  const auto j = some.to_json();
  EXPECT_EQ(j["rows_per_sec"].get<std::uint64_t>(), 2u);
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"operation", "rows", "elapsed_ms", "file_size_bytes",
                                      "format", "output_path", "rows_per_sec"}));
}

// Inference time, file format, warning and the schema flag are left out when they were not set,
// while plain counters such as bytes_read stay in the record as 0.
TEST(IngestStats, MinimalRecordLeavesOptionalKeysOut) {
  IngestStats s{.operation = "load_file", .rows = 10, .elapsed_ms = 0, .table = "t"};
  const auto j = s.to_json();
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"operation", "rows", "elapsed_ms", "bytes_read",
                                      "bytes_stored", "table", "rows_per_sec",
                                      "ingest_throughput_mb_sec", "compression_ratio"}));
  EXPECT_EQ(j["rows_per_sec"].get<std::uint64_t>(), 10u);
  // Comparing the full text also fixes that throughput and ratio print as 0.0 and 1.0, so they
  // remain floating-point numbers even when they are whole.
  EXPECT_EQ(
      j.dump(),
      R"({"operation":"load_file","rows":10,"elapsed_ms":0,"bytes_read":0,"bytes_stored":0,)"
      R"("table":"t","rows_per_sec":10,"ingest_throughput_mb_sec":0.0,"compression_ratio":1.0})");
}

// With every optional field set, each key has its fixed place between the others. The numbers
// follow from the record: 50 rows in 100 ms are 500 per second, 800 bytes in 0.1 s are 8000 bytes
// or 0.008 million bytes per second, and 200 stored of 800 read bytes give 0.25.
TEST(IngestStats, RatesAndAllOptionalKeys) {
  IngestStats s{.operation = "load_file",
                .rows = 50,
                .elapsed_ms = 100,
                .bytes_read = 800,
                .bytes_stored = 200,
                .schema_inference_ms = 7,
                .table = "t",
                .file_format = "csv",
                .warning = "w",
                .schema_changed = true};
  const auto j = s.to_json();
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"operation", "rows", "elapsed_ms", "bytes_read",
                                      "bytes_stored", "schema_inference_ms", "table", "file_format",
                                      "warning", "schema_changed", "rows_per_sec",
                                      "ingest_throughput_mb_sec", "compression_ratio"}));
  EXPECT_EQ(j["rows_per_sec"].get<std::uint64_t>(), 500u);
  EXPECT_DOUBLE_EQ(j["ingest_throughput_mb_sec"].get<double>(), 0.008);
  EXPECT_DOUBLE_EQ(j["compression_ratio"].get<double>(), 0.25);
  EXPECT_TRUE(j["schema_changed"].get<bool>());
}

// With nothing read, 99 / 0 has no meaning, so the ratio is fixed at 1.0 and the throughput at
// 0.0, although time has passed and bytes were stored.
TEST(IngestStats, BytesReadZeroIgnoresTime) {
  IngestStats s{.operation = "x", .elapsed_ms = 50, .bytes_read = 0, .bytes_stored = 99};
  const auto j = s.to_json();
  EXPECT_EQ(j["compression_ratio"].dump(), "1.0");
  EXPECT_EQ(j["ingest_throughput_mb_sec"].dump(), "0.0");
}

// Multiplying the largest 64-bit value by 1000 would wrap around to some arbitrary smaller number.
// The result has to stop at the maximum instead.
TEST(PerSecond, SaturatesAtTheLargestValue) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(rurezor::stats::per_second(max, 1), max);
}

}  // namespace

namespace {

// A query answer's stats, written straight into its text, are the bytes the
// pretty writer gives for the same record at the same depth, escaped.
TEST(QueryStats, NestedPrettyTextIsThePrettyTreeEscaped) {
  // The largest 64-bit value makes the direct writer produce the longest number the field can
  // hold.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The cases cover an empty and a filled table list, zero and large numbers, and text that needs
  // care: quotes, backslashes, line feeds, a tab, a control character and letters outside ASCII.
  // Such text is escaped twice, once as a JSON string and once more because the whole record
  // becomes the content of another string.
  const QueryStats cases[] = {
      {.operation = "query"},
      {.operation = "query", .rows_returned = 1, .elapsed_ms = 0, .result_size_bytes = 9},
      {.operation = "query",
       .rows_returned = 10'000,
       .rows_scanned = 123'456,
       .elapsed_ms = 7,
       .result_size_bytes = most},
      {.operation = "q\"b\\n\nt\t\x01 caf\xc3\xa9", .tables_touched = {"t"}},
      {.operation = "query", .elapsed_ms = 3, .tables_touched = {"a", "s\"c.t\\n", "\xe2\x82\xac"}},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.operation);
    for (std::size_t depth : {0u, 1u, 3u}) {
      nlohmann::ordered_json tree = s.to_json();
      // Each turn wraps the record in one more object with the single key "x", which pushes it one
      // indentation level deeper.
      for (std::size_t d = 0; d < depth; ++d) tree = nlohmann::ordered_json{{"x", tree}};
      std::string expected;
      platform::mcp::append_escaped(expected, platform::mcp::dump_pretty(tree));
      std::string written;
      // Builds by hand the opening text that the wrapping objects would produce. It is already
      // escaped: a line break is the two characters backslash and n, and each quote has a
      // backslash before it. At depth 1 this gives an opening brace, the escaped line break, two
      // blanks and the key.
      for (std::size_t d = 0; d < depth; ++d) {
        written += "{\\n";
        written.append((d + 1) * 2, ' ');
        written += "\\\"x\\\": ";
      }
      // Appends to text that already stands at the place of the value. The depth is needed because
      // the record's inner lines and its closing brace have to be indented to match.
      s.append_nested_pretty(written, depth);
      // Closes the objects from the inside out. The test before the decrement makes d run from
      // depth - 1 down to 0 and stops an unsigned counter from going below zero; at depth 0 the
      // loop does not run at all.
      for (std::size_t d = depth; d-- > 0;) {
        written += "\\n";
        written.append(d * 2, ' ');
        written += "}";
      }
      EXPECT_EQ(written, expected);
    }
  }
}

}  // namespace
