// The statement an Iceberg load sends: argument order, quoting, the replace
// and append forms, never a database-qualified target.

#include <gtest/gtest.h>

#include <string>

#include "iceberg/iceberg_loader.hpp"

namespace {

using rurezor::iceberg::iceberg_load_sql;
using rurezor::iceberg::IcebergLoadRequest;
using rurezor::ingest::LoadMode;

// Expected statements are compared whole, so spacing and argument order count too. Table names go
// in double quotes and string arguments in single ones, each doubling its own quote character: a"b
// becomes "a""b", it's.json becomes 'it''s.json'.
TEST(IcebergLoadSql, ArgumentsQuotingAndModes) {
  struct Case {
    const char* name;
    // Table, mode, metadata file name and version, in that order. An unset option leaves its
    // argument out entirely, while a set version is written as a bare number, sign included.
    IcebergLoadRequest request;
    // Handed over separately from the request's mode; true gives CREATE TABLE … AS, false INSERT
    // INTO.
    bool replace;
    std::string sql;
  } cases[] = {
      {"plain",
       {"t", LoadMode::Replace, std::nullopt, std::nullopt},
       true,
       "CREATE TABLE \"t\" AS SELECT * FROM external('/d/t', format => 'iceberg')"},
      {"both options, name first",
       {"t", LoadMode::Replace, "v2.metadata.json", 42},
       true,
       "CREATE TABLE \"t\" AS SELECT * FROM external('/d/t', format => 'iceberg', "
       "metadata_filename => 'v2.metadata.json', version_as_of => 42)"},
      {"negative version",
       {"t", LoadMode::Replace, std::nullopt, -1},
       true,
       "CREATE TABLE \"t\" AS SELECT * FROM external('/d/t', format => 'iceberg', "
       "version_as_of => -1)"},
      {"quote in the file name",
       {"t", LoadMode::Replace, "it's.json", std::nullopt},
       true,
       "CREATE TABLE \"t\" AS SELECT * FROM external('/d/t', format => 'iceberg', "
       "metadata_filename => 'it''s.json')"},
      {"append, quote in the table",
       {"a\"b", LoadMode::Append, std::nullopt, std::nullopt},
       false,
       "INSERT INTO \"a\"\"b\" SELECT * FROM external('/d/t', format => 'iceberg')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iceberg_load_sql(c.request.table, "/d/t", c.request, c.replace), c.sql);
  }
  // The path is escaped like the file name.
  EXPECT_EQ(
      iceberg_load_sql("t", "/it's", {"t", LoadMode::Replace, std::nullopt, std::nullopt}, true),
      "CREATE TABLE \"t\" AS SELECT * FROM external('/it''s', format => 'iceberg')");
}

}  // namespace
