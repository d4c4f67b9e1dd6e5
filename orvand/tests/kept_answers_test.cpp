/*
 * Passes whole SQL texts to reads_kept_catalogs_alone and compares its verdict with the one listed
 * beside them. The accepted texts draw their rows only from the __orvan_kept_ functions, directly,
 * joined or through a subquery. The refused ones show what spoils that: another source of rows, a
 * value that may change between runs, a sample, a parameter, a second statement or an insert.
 */
#include <gtest/gtest.h>

#include <string>

#include "shim/kept_answers.hpp"

namespace orvand::shim {
namespace {

// Rewritten texts: outside a block the catalog tables read kept rows.
const std::string kAttr = "__orvan_kept_pg_attribute('__orvan_db_1')";
// Has to stay above kCases, whose initializers join this string into their texts; within one file
// such objects are built from top to bottom.
const std::string kClass = "__orvan_kept_pg_class('__orvan_db_1')";

struct Case {
  std::string text;
  bool kept;
};

// Having no foreign source is not enough: SELECT 1 reads no kept rows and is refused. The
// function's name counts, not its argument, so __orvan_sys.pg.pg_class is refused with the same
// '__orvan_db_1'.
const Case kCases[] = {
    {"SELECT tablename FROM __orvan_kept_pg_tables('__orvan_db_1') WHERE schemaname = 'public'",
     true},
    {"SELECT a.attname, NOT a.attnotnull AS is_nullable FROM " + kAttr + " a JOIN " + kClass +
         " c ON a.attrelid = c.oid WHERE c.relname = 't' AND a.attnum > 0 ORDER BY a.attnum",
     true},
    {"SELECT COUNT(*) AS cnt FROM " + kClass + " c, " + kAttr + " a WHERE a.attrelid = c.oid;",
     true},
    {"SELECT x.n FROM (SELECT relname AS n FROM " + kClass + ") x WHERE x.n IN ('a', 'b')", true},
    // A table, a view or any other table function may change unseen.
    {"SELECT * FROM t", false},
    {"SELECT * FROM " + kClass + " c JOIN t ON c.relname = t.name", false},
    {"SELECT * FROM " + kClass + " c, t WHERE c.relname = t.name", false},
    {"SELECT * FROM (SELECT * FROM t) x, " + kClass + " c", false},
    {"SELECT * FROM read_csv('f.csv')", false},
    {"SELECT * FROM " + kClass + " c WHERE c.relname IN (SELECT name FROM t)", false},
    {"SELECT * FROM __orvan_sys.pg.pg_class('__orvan_db_1')", false},
    // What could answer differently twice, or takes a value at each run.
    {"SELECT random() AS r FROM " + kClass, false},
    {"SELECT current_date AS d, relname FROM " + kClass, false},
    {"SELECT relname FROM " + kClass + " WHERE relname = $1", false},
    {"SELECT relname FROM " + kClass + " USING SAMPLE 10%", false},
    {"SELECT relname FROM " + kClass + " c TABLESAMPLE 10%", false},
    {"SELECT 1", false},
    {"SELECT relname FROM " + kClass + "; SELECT 1", false},
    {"INSERT INTO t SELECT relname FROM " + kClass, false},
};

TEST(KeptAnswers, OnlyQueriesOfKeptCatalogRowsAlone) {
  for (const auto& c : kCases) EXPECT_EQ(reads_kept_catalogs_alone(c.text), c.kept) << c.text;
}

}  // namespace
}  // namespace orvand::shim
