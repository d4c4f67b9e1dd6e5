// The engine's error texts as the embedded library produces them, mapped to
// what the client's classifier reads.

#include <gtest/gtest.h>

#include <string>

#include "sql/engine_error_map.hpp"

namespace {

using orvand::sql::EngineErrorType;
using orvand::sql::map_engine_error;
using orvand::sql::map_refusal;

// Checks how raw engine error texts become the SQLSTATE and message sent to the client. Rows of
// this type pair an engine error type and text with the expected result, and one loop passes each
// pair through map_engine_error. The later tests feed the same function hand-picked texts to pin
// broader rules: no connection-class state, wording that tells a missing table from a missing
// file, and the fatal flag. The last test covers map_refusal, which starts from an error that
// already carries a SQLSTATE, so only its text is reworked.
struct Case {
  // Used only as the trace label, so a failed expectation in the shared loop can be tied to its
  // row.
  const char* name;
  // The type handed to the mapper beside the text. It may be Invalid, and then the text has to
  // settle the result: the row with Invalid and "Catalog Error: Table with name zz does not
  // exist!" still expects 42P01.
  EngineErrorType type;
  // A std::string and not a char pointer because the create-conflict row holds NUL bytes. That row
  // passes an explicit length to the constructor; without it the text would end at the first NUL
  // and the names after it would never reach the mapper.
  std::string text;
  // Compared in full. The type alone does not fix it: InvalidInput rows expect 22P02 for a bad
  // integer cell, 22003 for a value out of range and 22P04 for a ragged CSV or a file without
  // Parquet magic bytes.
  const char* sqlstate;
  const char* message;
};

const Case kCases[] = {
    {"syntax error kept", EngineErrorType::Parser,
     "Parser Error: syntax error at or near \"SELEC\"\n\nLINE 1: SELEC 1\n        ^", "42601",
     "syntax error at or near \"SELEC\""},
    {"end of input", EngineErrorType::Parser, "Parser Error: syntax error at end of input", "42601",
     "syntax error at end of input"},
    {"parser other", EngineErrorType::Parser,
     "Parser Error: SELECT locking clause is not supported!", "42601",
     "SELECT locking clause is not supported! (not supported by this engine)"},
    {"missing table with suggestion", EngineErrorType::Catalog,
     "Catalog Error: Table with name nope does not exist!\nDid you mean \"pg_enum\"?\n\nLINE 1: "
     "...",
     "42P01", "relation \"nope\" does not exist"},
    {"missing table whose name has a space", EngineErrorType::Catalog,
     "Catalog Error: Table with name broken pipe does not exist!", "42P01",
     "relation \"broken pipe\" does not exist"},
    {"missing table, one line suggestion", EngineErrorType::Catalog,
     "Catalog Error: Table with name t does not exist! Did you mean \"public.t\"?", "42P01",
     "relation \"t\" does not exist"},
    {"referenced column", EngineErrorType::Binder,
     "Binder Error: Referenced column \"nocol\" not found in FROM clause!\nCandidate bindings: "
     "\"x\"",
     "42703", "column \"nocol\" does not exist"},
    {"table has no column", EngineErrorType::Binder,
     "Binder Error: Table \"t\" does not have a column named \"nocol\"", "42703",
     "column \"nocol\" does not exist"},
    {"insert column", EngineErrorType::Binder,
     "Binder Error: Table \"t\" does not have a column with name \"nocol\"", "42703",
     "column \"nocol\" does not exist"},
    {"file refused while bound", EngineErrorType::Binder,
     "Binder Error: permission denied for file \"/tmp/s/scratch.orvan\": it belongs to the primary "
     "database of another session",
     "42501",
     "permission denied for file \"/tmp/s/scratch.orvan\": it belongs to the primary database of "
     "another session"},
    {"file attached under another name", EngineErrorType::Binder,
     "Binder Error: Unique file handle conflict: Database \"a\" is already attached with path "
     "\"/d/a.orvan\"",
     "55006",
     "Unique file handle conflict: Database \"a\" is already attached with path \"/d/a.orvan\""},
    {"missing catalog", EngineErrorType::Binder, "Binder Error: Catalog \"zz\" does not exist!",
     "3D000", "database \"zz\" does not exist"},
    {"missing type", EngineErrorType::Catalog,
     "Catalog Error: Type with name BYTES does not exist!", "42704",
     "type \"BYTES\" does not exist"},
    {"missing function", EngineErrorType::Catalog,
     "Catalog Error: Scalar Function with name nofunc does not exist!\nDid you mean \"nullif\"?",
     "42883", "function nofunc does not exist"},
    {"table exists", EngineErrorType::Catalog,
     "Catalog Error: Table with name \"t\" already exists!", "42P07",
     "relation \"t\" already exists"},
    {"schema exists", EngineErrorType::Catalog,
     "Catalog Error: Schema with name \"public\" already exists!", "42P06",
     "schema \"public\" already exists"},
    {"column exists", EngineErrorType::Catalog, "Catalog Error: Column with name x already exists!",
     "42701", "column \"x\" already exists"},
    {"bad integer", EngineErrorType::Conversion,
     "Conversion Error: Could not convert string 'abc' to INT32", "22P02",
     "invalid input syntax for type integer: \"abc\""},
    {"bad bigint", EngineErrorType::Conversion,
     "Conversion Error: Could not convert string 'x' to INT64", "22P02",
     "invalid input syntax for type bigint: \"x\""},
    {"csv NA", EngineErrorType::Conversion,
     "Conversion Error: CSV Error on Line: 2\nOriginal Line: NA,1\nError when converting column "
     "\"a\". Could not "
     "convert string \"NA\" to 'INTEGER'\n\nColumn a is being converted as type INTEGER\n  file = "
     "x.csv\n  "
     "delimiter = , (Auto-Detected)",
     "22P02", "invalid input syntax for type integer: \"NA\" (line 2, column \"a\")"},
    {"checked integer cell", EngineErrorType::InvalidInput,
     "Invalid Input Error: invalid input syntax for type integer: \"12.8\" (column \"t\")", "22P02",
     "invalid input syntax for type integer: \"12.8\" (column \"t\")"},
    {"checked integer range", EngineErrorType::InvalidInput,
     "Invalid Input Error: value \"40000\" is out of range for type smallint (column \"t\")",
     "22003", "value \"40000\" is out of range for type smallint (column \"t\")"},
    {"bad date", EngineErrorType::Conversion,
     "Conversion Error: date field value out of range: \"2024-13-45\", expected format is "
     "(YYYY-MM-DD)",
     "22P02", "invalid input syntax for type date: \"2024-13-45\""},
    {"bad json", EngineErrorType::Conversion,
     "Conversion Error: Malformed JSON at byte 1 of input: unexpected character.", "22P02",
     "invalid input syntax for type json: Malformed JSON at byte 1 of input: unexpected "
     "character."},
    {"narrowing cast", EngineErrorType::Conversion,
     "Conversion Error: Type INT64 with value 3000000000 can't be cast because the value is out of "
     "range for the "
     "destination type INT32",
     "22003",
     "value out of range: Type INT64 with value 3000000000 can't be cast because the value is out "
     "of range for the "
     "destination type INT32"},
    {"decimal overflow", EngineErrorType::Conversion,
     "Conversion Error: Casting value \"12345.6\" to type DECIMAL(5,2) failed: value is out of "
     "range!",
     "22003",
     "value out of range: Casting value \"12345.6\" to type DECIMAL(5,2) failed: value is out of "
     "range!"},
    {"integer overflow", EngineErrorType::OutOfRange,
     "Out of Range Error: Overflow in addition of INT32 (2147483647 + 1)!", "22003",
     "value out of range: Overflow in addition of INT32 (2147483647 + 1)!"},
    {"out of memory", EngineErrorType::OutOfMemory,
     "Out of Memory Error: failed to allocate data of size 32.0 MiB (32.0 MiB/61.0 MiB used)",
     "53200", "out of memory: failed to allocate data of size 32.0 MiB (32.0 MiB/61.0 MiB used)"},
    {"division by zero", EngineErrorType::DivideByZero, "Divide by Zero Error: division by zero",
     "22012", "division by zero"},
    {"not null", EngineErrorType::Constraint, "Constraint Error: NOT NULL constraint failed: u.nn",
     "23502", "null value in column \"nn\" of relation \"u\" violates not-null constraint"},
    {"duplicate key", EngineErrorType::Constraint,
     "Constraint Error: PRIMARY KEY or UNIQUE constraint violation: duplicate key \"1\"", "23505",
     "duplicate key value violates unique constraint: key \"1\" already exists"},
    {"no files", EngineErrorType::Io,
     "IO Error: No files found that match the pattern \"/tmp/x.csv\"", "58P01",
     "could not open file \"/tmp/x.csv\": No such file or directory"},
    {"cannot open", EngineErrorType::Io,
     "IO Error: Cannot open file \"/x/y.csv\": No such file or directory", "58P01",
     "could not open file \"/x/y.csv\": No such file or directory"},
    {"locked file", EngineErrorType::Io,
     "IO Error: Could not set lock on file \"/d/f.db\": Conflicting lock is held in /usr/bin/x "
     "(PID 4242). See "
     "also https://duckdb.org/docs/stable/connect/concurrency",
     "55P03",
     "could not lock database file \"/d/f.db\": it is in use by another process (PID 4242)"},
    {"not a database", EngineErrorType::Io,
     "IO Error: The file \"work/d1/not_a_db.txt\" exists, but it is not a valid DuckDB database "
     "file!",
     "22P04", "file \"work/d1/not_a_db.txt\" is not a database file"},
    {"read only missing", EngineErrorType::Io,
     "IO Error: Cannot open database \"/m/missing.db\" in read-only mode: database does not exist",
     "58P01", "could not open database file \"/m/missing.db\": No such file or directory"},
    {"parquet magic", EngineErrorType::InvalidInput,
     "Invalid Input Error: No magic bytes found at end of file '/d/bad.parquet'", "22P04",
     "invalid Parquet file \"/d/bad.parquet\": no Parquet magic bytes"},
    {"ragged csv short", EngineErrorType::InvalidInput,
     "Invalid Input Error: CSV Error on Line: 2\nOriginal Line: 1\nExpected Number of Columns: 2 "
     "Found: 1\n",
     "22P04", "missing data for column 2 (line 2)"},
    {"ragged csv long", EngineErrorType::InvalidInput,
     "Invalid Input Error: CSV Error on Line: 3\nOriginal Line: 1,2,3\nExpected Number of Columns: "
     "2 Found: 3\n",
     "22P04", "extra data after last expected column (line 3)"},
    {"two databases", EngineErrorType::Transaction,
     "TransactionContext Error: Attempting to write to database \"s\" in a transaction that has "
     "already modified "
     "database \"p\" - a single transaction can only write to a single attached database.",
     "25000", "a transaction can write to only one database: \"p\" was written, \"s\" was not"},
    {"create conflict with NULs", EngineErrorType::Transaction,
     std::string("TransactionContext Error: Catalog write-write conflict on create with "
                 "\"Schema\0public\0public\0"
                 "Table\0public\0race0\"",
                 110),
     "40001", "could not serialize access due to concurrent update"},
    {"update conflict", EngineErrorType::Transaction,
     "TransactionContext Error: Conflict on update!", "40001",
     "could not serialize access due to concurrent update"},
    {"aborted", EngineErrorType::Transaction,
     "TransactionContext Error: Current transaction is aborted (please ROLLBACK)", "25P02",
     "current transaction is aborted, commands ignored until end of transaction block"},
    {"interrupt", EngineErrorType::Interrupt, "INTERRUPT Error: Interrupted!", "57014",
     "canceling statement due to user request"},
    {"interrupt inside a bind", EngineErrorType::Invalid,
     "Binder Error: INTERRUPT Error: Interrupted!", "57014",
     "canceling statement due to user request"},
    {"interrupt inside a bind, typed", EngineErrorType::Binder,
     "Binder Error: INTERRUPT Error: Interrupted!", "57014",
     "canceling statement due to user request"},
    {"internal", EngineErrorType::Internal, "INTERNAL Error: something broke\nStack trace: ...",
     "XX000", "internal error: something broke"},
    {"type from prefix only", EngineErrorType::Invalid,
     "Catalog Error: Table with name zz does not exist!", "42P01",
     "relation \"zz\" does not exist"},
    {"unknown copy option", EngineErrorType::NotImplemented,
     "Not implemented Error: Unrecognized option \"BOGUS\" for csv", "42601",
     "Unrecognized option \"BOGUS\" for csv (not supported by this engine)"},
};

// Runs each row on its own and uses EXPECT checks, so one wrong row does not hide the results of
// those after it.
TEST(MapEngineError, TranslatesEngineTexts) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Type and text go in together because neither is enough alone: "Binder Error: INTERRUPT
    // Error: Interrupted!" must give 57014 whether it comes typed as Binder or as Invalid.
    auto m = map_engine_error(c.type, c.text);
    EXPECT_EQ(m.sqlstate, c.sqlstate);
    EXPECT_EQ(m.message, c.message);
    // Holds for the whole table, including the internal error and out-of-memory rows: these fail
    // the statement but do not mark the engine as finished.
    EXPECT_FALSE(m.fatal);
  }
}

// The engine's words reach the client as it wrote them: the client decides
// by the SQLSTATE, which never says a working connection was lost.
TEST(MapEngineError, KeepsWordsThatSoundLikeALostConnection) {
  // Each text needs a ": " after its label, because the loop below cuts there to get the engine's
  // own words. The phrases, such as "unexpected EOF" and "Broken pipe", are ones that a reader
  // matching on words could take for a dropped connection.
  const std::pair<EngineErrorType, std::string> kTexts[] = {
      {EngineErrorType::InvalidInput, "Invalid Input Error: value ends at end of file"},
      {EngineErrorType::Io, "IO Error: Failed to read file 'x' at offset 12, unexpected EOF"},
      {EngineErrorType::Io, "IO Error: Broken pipe while writing"},
      {EngineErrorType::Io, "IO Error: Connection reset by peer"},
      {EngineErrorType::Internal, "INTERNAL Error: connection closed unexpectedly closed"},
      {EngineErrorType::Invalid, "Invalid Error: stream desynchronized at End Of File"},
  };
  // The text doubles as the trace label here, as these pairs have no name field.
  for (const auto& [type, text] : kTexts) {
    SCOPED_TRACE(text);
    auto m = map_engine_error(type, text);
    // SQLSTATE class 08 is the connection exception class. A client that sees it may discard a
    // connection that still works, so a file or input error must stay out of that class whatever
    // its words are.
    EXPECT_FALSE(m.sqlstate.starts_with("08")) << m.sqlstate;
    EXPECT_FALSE(m.fatal);
    // Cuts the label off and looks for the rest inside the message. For "IO Error: Broken pipe
    // while writing" the separator is found at 8, so the text from 10 on, "Broken pipe while
    // writing", must appear unchanged. Searching and not comparing leaves the mapper free to put
    // words around it, as it does with "internal error: ".
    EXPECT_NE(m.message.find(text.substr(text.find(": ") + 2)), std::string::npos) << m.message;
  }
}

// Keeps two kinds of absence apart in the message: a table missing from a query must not read like
// a missing file.
TEST(MapEngineError, NotFoundOnlyForMissingFiles) {
  auto m =
      map_engine_error(EngineErrorType::Binder, "Binder Error: Referenced table \"q\" not found!");
  // The engine's own text ends in "not found!", so this passes only when the mapper rewords the
  // message and does not just strip the label.
  EXPECT_EQ(m.message.find("not found"), std::string::npos) << m.message;
  auto f = map_engine_error(EngineErrorType::Io,
                            "IO Error: No files found that match the pattern \"/a\"");
  // 58P01 is PostgreSQL's state for an undefined file. The state and the operating system's usual
  // phrase are both checked, since a reader may go by either one.
  EXPECT_EQ(f.sqlstate, "58P01");
  EXPECT_NE(f.message.find("No such file"), std::string::npos);
}

// The fatal flag is what sets an engine that can no longer serve apart from a statement that
// merely failed. It is checked on two routes, and the tests above hold it false for ordinary
// errors.
TEST(MapEngineError, FatalEndsTheEngine) {
  // The direct route, where the engine reports the Fatal type itself.
  EXPECT_TRUE(
      map_engine_error(EngineErrorType::Fatal, "FATAL Error: Failed: database has been invalidated")
          .fatal);
  // Here the type is Invalid and the label says only "Invalid Input Error", so the words after the
  // label have to raise the flag. The label cannot do it: "Invalid Input Error: value ends at end
  // of file" in the test above must stay non-fatal.
  EXPECT_TRUE(
      map_engine_error(
          EngineErrorType::Invalid,
          "Invalid Input Error: database has been invalidated because of a previous fatal error")
          .fatal);
}

// A refusal of the stand-in's own that the engine passed on keeps its state;
// its text is shown as the engine's are.
TEST(MapRefusal, KeepsTheRefusalsState) {
  // The message carries a second line on purpose, to show that a refusal's text is cut at the line
  // break just as an engine text is.
  const auto m =
      map_refusal(orvand::sql::SqlError{"54000", "a statement can read at most 4096 files\nmore"});
  // The given state passes through as it is; nothing is worked out again from the text.
  EXPECT_EQ(m.sqlstate, "54000");
  EXPECT_EQ(m.message, "a statement can read at most 4096 files");
  EXPECT_FALSE(m.fatal);
  // With an empty message there is nothing to show, so a fixed phrase takes its place and the
  // client still gets a readable error.
  EXPECT_EQ(map_refusal(orvand::sql::SqlError{"42501", ""}).message, "statement failed");
}

}  // namespace
