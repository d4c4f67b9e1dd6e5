/*
 * Checks, without any engine, how SQL text is sorted into reading, data-changing, schema-changing,
 * transaction and other statements, and how leading blanks and comments are cut off. The cases sit
 * in tables and one short loop per table runs them. One table covers the first word, one covers
 * texts that start like a read but would write, and one covers harmless texts that a crude search
 * would reject. The last two tables pull in opposite directions, so a change to the classifier has
 * to satisfy both.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/sql/lexer.hpp"
#include "sql/statement_analyzer.hpp"

namespace {

using platform::sql::strip_leading_comments;
using rurezor::engine::classify_statement;
using rurezor::engine::StatementKind;

// The name appears in the failure message, since the SQL of many cases looks alike. The
// initialisers are positional, so the order of the fields matters.
struct ClassifyCase {
  const char* name;
  std::string sql;
  StatementKind kind;
};

const ClassifyCase kByFirstWord[] = {
    {"lower-case select", "select 1", StatementKind::ReadOnly},
    {"spaces before mixed case", "   Select x", StatementKind::ReadOnly},
    {"with after line feed", "\nWITH a AS (SELECT 1) SELECT * FROM a", StatementKind::ReadOnly},
    {"explain analyze of a select", "EXPLAIN ANALYZE SELECT 1", StatementKind::ReadOnly},
    {"plain explain of a write only plans it", "EXPLAIN DELETE FROM t", StatementKind::ReadOnly},
    {"values", "VALUES (1), (2)", StatementKind::ReadOnly},
    {"show", "SHOW TABLES", StatementKind::ReadOnly},
    {"start transaction", "START TRANSACTION", StatementKind::Transaction},
    {"end", "END", StatementKind::Transaction},
    {"abort", "ABORT", StatementKind::Transaction},
    {"savepoint", "savepoint s1", StatementKind::Transaction},
    {"digit ends the word", "select1", StatementKind::ReadOnly},
    {"underscore ends the word", "SELECT_x", StatementKind::ReadOnly},
    {"longer word", "selectx", StatementKind::Other},
    {"parenthesised select", "(SELECT 1)", StatementKind::Other},
    {"number", "1", StatementKind::Other},
    {"semicolon", ";", StatementKind::Other},
    {"empty", "", StatementKind::Other},
    {"create", "CREATE TABLE t (a INT)", StatementKind::Ddl},
    {"truncate", "truncate t", StatementKind::Ddl},
    {"rename", "RENAME TABLE a TO b", StatementKind::Ddl},
    {"copy", "COPY t FROM 'x.csv'", StatementKind::Dml},
    {"merge", "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", StatementKind::Dml},
    {"set is other", "SET schema_search_path = 'x'", StatementKind::Other},
    {"line comment, CR LF, delete", "-- note\r\nDELETE FROM t", StatementKind::Dml},
    {"line comment only", "-- only a comment", StatementKind::Other},
    {"nested block comment", "/* a /* nested */ still comment */ DROP TABLE t", StatementKind::Ddl},
    {"stray close after comment", "/* a */ */ SELECT", StatementKind::Other},
    {"never closed block comment", "/* never closed SELECT", StatementKind::Other},
    {"empty block comment glued", "/**/INSERT INTO t VALUES (1)", StatementKind::Dml},
    {"three comments", "-- a\n/* b */\n-- c\nupdate t set x = 1", StatementKind::Dml},
    {"lone dash", "-", StatementKind::Other},
    {"lone slash after comment", "/* x */ /", StatementKind::Other},
    {"long s upper-cases to S",
     "\xC5\xBF"
     "elect 1",
     StatementKind::ReadOnly},
    {"letter e-acute continues the word", "SELECT\xC3\xA9 1", StatementKind::Other},
    {"dotless i", "\xC4\xB1nsert into t values (1)", StatementKind::Dml},
    {"ligature fi is not a keyword", "\xEF\xAC\x81nd", StatementKind::Other},
    {"euro sign ends the word", "SELECT\xE2\x82\xAC", StatementKind::ReadOnly},
    {"no-break space before select", "\xC2\xA0\xE3\x80\x80SELECT 1", StatementKind::ReadOnly},
    {"invalid UTF-8 first", "\xFFSELECT 1", StatementKind::Other},
    {"non-keyword first statement", "DROP TABLE t; SELECT 1", StatementKind::Ddl},
};

TEST(ClassifyStatement, ByFirstWord) {
  for (const auto& c : kByFirstWord) {
    // The loop goes on after a mismatch, so one run reports every wrong case along with its name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_statement(c.sql), c.kind);
  }
}

// Texts that begin with a read-only word but would write.
const ClassifyCase kNotReadOnly[] = {
    {"second statement drops", "SELECT 1; DROP TABLE t", StatementKind::Ddl},
    {"second statement after comment", "SELECT 1; /* x */ DELETE FROM t", StatementKind::Dml},
    {"second statement after line comment", "SELECT 1 -- c\n; INSERT INTO t VALUES (1)",
     StatementKind::Dml},
    {"second statement unknown word", "SELECT 1; PRAGMA x", StatementKind::Other},
    {"second statement starts with a parenthesis", "SELECT 1; (SELECT 2)", StatementKind::Other},
    {"explain analyze of a delete", "EXPLAIN ANALYZE DELETE FROM t", StatementKind::Dml},
    {"explain analyse verbose of an insert", "explain analyse verbose insert into t values (1)",
     StatementKind::Dml},
    {"explain option list with analyze", "EXPLAIN (FORMAT JSON, ANALYZE) UPDATE t SET a = 1",
     StatementKind::Dml},
    {"explain analyze of create as", "EXPLAIN ANALYZE CREATE TABLE x AS SELECT 1",
     StatementKind::Ddl},
    {"writable cte body", "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
     StatementKind::Dml},
    {"second cte writes",
     "WITH a AS (SELECT 1), b AS MATERIALIZED (INSERT INTO t VALUES (1) RETURNING 1) SELECT 1",
     StatementKind::Dml},
    {"cte with column list then update",
     "WITH RECURSIVE a(x) AS NOT MATERIALIZED (UPDATE t SET x = 1 RETURNING x) "
     "SELECT * FROM a",
     StatementKind::Dml},
    {"cte main statement inserts", "WITH a AS (SELECT 1) INSERT INTO t SELECT * FROM a",
     StatementKind::Dml},
    {"cte main statement deletes", "with a as (select 1) delete from t", StatementKind::Dml},
    {"sub-query with writable cte",
     "SELECT * FROM (WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d) q", StatementKind::Dml},
    {"parenthesised delete in select", "SELECT * FROM (DELETE FROM t RETURNING *) q",
     StatementKind::Dml},
    {"with but no body", "WITH x SELECT 1", StatementKind::Other},
    {"escape string hides no statement", "SELECT E'a\\''; DROP TABLE t; --'", StatementKind::Ddl},
    {"dollar quote read both ways", "SELECT $$x$$; DROP TABLE t", StatementKind::Ddl},
    // A tag may hold any letter, as the engine reads it: the quote inside
    // the dollar-quoted text opens no string that could hide the DROP.
    {"dollar quote with a tag outside ASCII", "SELECT $\xC3\xA9$ ' $\xC3\xA9$; DROP TABLE t; --'",
     StatementKind::Ddl},
    {"code inside a nested comment stays hidden, the rest does not",
     "SELECT 1 /* a /* b */ ; */ ; DROP TABLE t", StatementKind::Ddl},
    {"long s in inner keyword",
     "SELECT 1; \xC5\xBF"
     "elect 2; DROP TABLE t",
     StatementKind::Ddl},
};

TEST(ClassifyStatement, WritesBehindReadOnlyWordsAreNotReadOnly) {
  for (const auto& c : kNotReadOnly) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_statement(c.sql), c.kind);
  }
}

// Texts that look suspicious to a naive scan but only read.
const ClassifyCase kStillReadOnly[] = {
    {"trailing semicolon", "SELECT 1;", StatementKind::ReadOnly},
    {"semicolons and comments after", "SELECT 1; ; -- done\n/* end */", StatementKind::ReadOnly},
    {"two reads", "SELECT 1; SELECT 2", StatementKind::ReadOnly},
    {"semicolon in string", "SELECT 'a; DROP TABLE t'", StatementKind::ReadOnly},
    {"semicolon in quoted identifier", "SELECT 1 AS \"x;DROP TABLE t\"", StatementKind::ReadOnly},
    {"semicolon in comment", "SELECT 1 /* ; DROP TABLE t */", StatementKind::ReadOnly},
    {"semicolon in nested comment", "SELECT 1 /* a /* b */ ; DROP TABLE t */",
     StatementKind::ReadOnly},
    {"doubled quote in string", "SELECT 'it''s; fine'", StatementKind::ReadOnly},
    {"keyword-like column names",
     "SELECT end_date, update_count, deleted FROM t WHERE x IN (SELECT y FROM u)",
     StatementKind::ReadOnly},
    {"cte with reading body",
     "WITH RECURSIVE a(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM a WHERE n < 3) "
     "SELECT * FROM a",
     StatementKind::ReadOnly},
    {"cte body of set operations", "WITH a AS ((SELECT 1) UNION (SELECT 2)) SELECT * FROM a",
     StatementKind::ReadOnly},
    {"explain verbose select", "EXPLAIN VERBOSE SELECT 1", StatementKind::ReadOnly},
    {"explain analyze of a cte read", "EXPLAIN ANALYZE WITH a AS (SELECT 1) SELECT * FROM a",
     StatementKind::ReadOnly},
    {"select for update locks only", "SELECT * FROM t FOR UPDATE", StatementKind::ReadOnly},
    {"dollar parameter", "SELECT $1", StatementKind::ReadOnly},
    {"unicode identifiers", "SELECT \xC3\xA9t\xC3\xA9, \xE5\x90\x8D\xE5\x89\x8D FROM t",
     StatementKind::ReadOnly},
};

// Guards against being too strict. Semicolons and keywords inside strings, quoted names and
// comments do not count, and neither do names that merely contain a keyword, such as end_date or
// update_count. The UPDATE in "FOR UPDATE" is part of a SELECT and must not turn it into a write,
// and "$1" is a parameter, not the start of a dollar-quoted text.
TEST(ClassifyStatement, ReadsStayReadOnly) {
  for (const auto& c : kStillReadOnly) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_statement(c.sql), c.kind);
  }
}

// The last field is exactly what must remain, including any blanks at the end.
struct StripCase {
  const char* name;
  std::string sql;
  std::string rest;
};

const StripCase kStrip[] = {
    {"nothing to strip", "SELECT 1", "SELECT 1"},
    {"whitespace kinds", "\t\r\n \xC2\x85\xE2\x80\xA8SELECT", "SELECT"},
    {"line comment with CR LF", "-- a\r\nX", "X"},
    {"line comment with lone CR", "-- a\rX", "X"},
    {"comment to end", "  -- a", ""},
    {"slash star slash opens only", "/*/ SELECT", ""},
    {"empty block comment", "/**/X", "X"},
    {"nested", "/* /* */ */X", "X"},
    {"closing exactly at end", "/* a */", ""},
    {"one byte left", " -", "-"},
    {"comment then stray close", "/* a */ */ SELECT", "*/ SELECT"},
    {"keeps trailing text untouched", "-- c\n  SELECT  1  ", "SELECT  1  "},
};

// Only the front may change: "-- c\n  SELECT  1  " loses its comment and the two blanks after it,
// but keeps the double blank in the middle and the two at the end.
TEST(StripLeadingComments, ReturnsTheRest) {
  for (const auto& c : kStrip) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_leading_comments(c.sql), c.rest);
  }
}

// Compares addresses rather than text. The result has to end at the same byte as the input, which
// holds only if it points into the input and was cut at the front alone. For the same reason the
// input is a named string here: it must outlive the result.
TEST(StripLeadingComments, ReturnsASuffixOfTheInput) {
  const std::string sql = "/* x */ -- y\n  DELETE FROM t";
  const auto rest = strip_leading_comments(sql);
  EXPECT_EQ(rest.data() + rest.size(), sql.data() + sql.size());
}

}  // namespace
