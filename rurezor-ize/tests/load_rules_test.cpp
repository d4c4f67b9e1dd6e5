// The rules a load is checked against before anything runs: the words of
// each tool's mode, the names of the system's own tables, and the owner a
// staging table's name records.

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/staging_tables.hpp"
#include "ingest/load_mode.hpp"
#include "ingest/merge.hpp"
#include "platform/process_ids.hpp"
#include "server/tools/load_target.hpp"

namespace {

using rurezor::errors::ErrorCode;
using rurezor::ingest::LoadMode;
using rurezor::ingest::parse_load_mode;

TEST(LoadMode, AcceptedWordsOnlyByteForByte) {
  constexpr auto R = LoadMode::Replace;
  constexpr auto A = LoadMode::Append;
  constexpr auto M = LoadMode::Merge;
  constexpr auto C = LoadMode::Create;
  struct Case {
    std::optional<std::string> text;
    // The order here is also the order of the words in the refusal: {C, A, R} gives "'create',
    // 'append', or 'replace'". Two modes are joined by "or" without a comma.
    std::initializer_list<LoadMode> accepted;
    std::optional<LoadMode> mode;  // none: refused
    // Empty where only the refusal and its code are checked, not the text.
    std::string message;
  };
  // An absent mode reads as Replace, while an empty string is refused like an unknown word. Case
  // and spaces count, so "Append" and " append" fail. A known word fails too when its mode is not
  // in the accepted list, as "merge" does for {R, A}.
  const Case cases[] = {
      {std::nullopt, {R, A, M}, R, ""},
      {"replace", {R, A, M}, R, ""},
      {"append", {R, A, M}, A, ""},
      {"merge", {R, A, M}, M, ""},
      {"create", {C, A, R}, C, ""},
      {"apend",
       {R, A, M},
       {},
       "t mode 'apend' is not supported. Use 'replace', 'append', or 'merge'."},
      {"Append", {R, A}, {}, "t mode 'Append' is not supported. Use 'replace' or 'append'."},
      {"MERGE", {R, A, M}, {}, ""},
      {"", {R, A, M}, {}, "t mode '' is not supported. Use 'replace', 'append', or 'merge'."},
      {" append", {R, A, M}, {}, ""},
      {"nonsense",
       {C, A, R},
       {},
       "t mode 'nonsense' is not supported. Use 'create', 'append', or 'replace'."},
      {"merge", {R, A}, {}, ""},
      {"create", {R, A, M}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    const auto got = parse_load_mode("t", c.text, c.accepted);
    if (c.mode) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.mode);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrorCode::InvalidArgument);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // Every mode spells back as the word that reads it.
  for (const auto mode : {R, A, M, C})
    EXPECT_EQ(*parse_load_mode("t", rurezor::ingest::to_string(mode), {mode}), mode);
}

TEST(LoadTarget, SystemTablesInAnyCase) {
  using rurezor::server::tools::is_system_table_name;
  // One whole name, _table_catalog, and two prefixes, _orvandb_ and __orvandb_, are covered here,
  // and the bare prefix counts as well.
  for (const char* name :
       {"_table_catalog", "_TABLE_Catalog", "_orvandb_saved_queries", "_ORVANDB_SAVED_QUERIES",
        "_orvandb_copy_12_0", "__orvandb_merge_t_1_2_3", "_orvandb_"})
    EXPECT_TRUE(is_system_table_name(name)) << name;
  // The catalog's name must match from start to end, the prefix needs its closing underscore, and
  // a third leading underscore takes a name out of the set.
  for (const char* name : {"table_catalog", "_table_catalog2", "x_table_catalog", "orvandb_saved",
                           "___orvandb_merge_t", "_orvandb", "sales", ""})
    EXPECT_FALSE(is_system_table_name(name)) << name;
  const auto refused = rurezor::server::tools::refuse_system_target("load_file", "_table_catalog");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, ErrorCode::InvalidArgument);
  EXPECT_FALSE(rurezor::server::tools::refuse_system_target("load_file", "sales"));
  EXPECT_EQ(rurezor::server::tools::table_name_key("Sales"),
            rurezor::server::tools::table_name_key("sALES"));
  // The key folds ASCII letters only: these byte pairs are É and é in UTF-8, and they keep
  // different keys.
  EXPECT_NE(rurezor::server::tools::table_name_key("\xC3\x89t"),
            rurezor::server::tools::table_name_key("\xC3\xA9t"));
}

TEST(StagingTables, OwnerReadBackFromTheName) {
  using rurezor::engine::staging_table_owner;
  struct Case {
    std::string name;
    std::optional<pid_t> owner;
  };
  // A merge name ends in three numbers and the first of them is the owner, so
  // my_table_2024_77_123_9 gives 77 and leaves 2024 to the table. The table's part may be empty
  // but its underscore must be there, which is why merge__5_1_2 reads and merge_5_1_2 does not. A
  // copy name holds two numbers and no more. An owner of 0, or one too large for pid_t such as
  // 99999999999, gives nothing.
  const Case cases[] = {
      {"__orvandb_merge_sales_4242_1734390000000000000_0", 4242},
      {"__orvandb_merge_my_table_2024_77_123_9", 77},
      {"__orvandb_merge__5_1_2", 5},
      {"__orvandb_merge___5_1_2", 5},
      {"_orvandb_copy_31337_4", 31337},
      {"__orvandb_merge_sales_1_2", std::nullopt},
      {"__orvandb_merge_5_1_2", std::nullopt},
      {"__orvandb_merge_t_x5_1_2", std::nullopt},
      {"__orvandb_merge_t_0_1_2", std::nullopt},
      {"__orvandb_merge_t_99999999999_1_2", std::nullopt},
      {"_orvandb_copy_12", std::nullopt},
      {"_orvandb_copy_a_1", std::nullopt},
      {"_orvandb_copy_1_2_3", std::nullopt},
      {"_orvandb_saved_queries", std::nullopt},
      {"__ORVANDB_MERGE_t_5_1_2", std::nullopt},
      {"sales_5_1_2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staging_table_owner(c.name), c.owner);
  }
  // The names the merge makes read back, whatever the target's name holds.
  for (const char* table : {"sales", "my table_2024", "", "_1_2", "\xC3\xA9t\xC3\xA9 9"}) {
    SCOPED_TRACE(table);
    // A table called _1_2 puts numbers of its own ahead of the owner 4242, and an empty one puts
    // nothing there; neither may shift which number is read.
    const auto name =
        rurezor::ingest::merge_temp_table_name(table, 4242, 1734390000123456789ULL, 3);
    EXPECT_EQ(staging_table_owner(name), 4242);
  }
}

TEST(StagingTables, GoneOnlyWhenNoSuchProcess) {
  using platform::process_is_gone;
  EXPECT_FALSE(process_is_gone(::getpid()));
  EXPECT_FALSE(process_is_gone(1));  // exists, whoever owns it
  const pid_t child = ::fork();
  // A failed fork gives -1, and waitpid with -1 would wait for whatever child there is.
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Asked only after waitpid, since a child that has ended but is not yet reaped still exists
  // under its id.
  EXPECT_TRUE(process_is_gone(child));
}

}  // namespace
