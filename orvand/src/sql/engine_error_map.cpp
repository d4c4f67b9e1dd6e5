/*
 * Turns an engine error into a PostgreSQL SQLSTATE and a message in PostgreSQL's wording.
 * map_engine_error strips the family prefix, settles the error type and hands the text to the
 * mapper of that type, which recognizes the case by phrases in the engine's English text. Within a
 * mapper the first matching phrase wins, so narrow tests stand before broad ones and new ones must
 * be placed with care. Text that no test knows keeps the engine's words under a general state.
 * Every result, refusals included, has its message scrubbed before it is returned.
 */
#include "sql/engine_error_map.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "orvandb/core/protocol/codes.hpp"
#include "sql/message_scrub.hpp"
#include "sql/text_search.hpp"

namespace orvand::sql {
namespace {

namespace state = orvandb::core::protocol::sqlstate;

// The cast matters: std::tolower is undefined for a negative char, which a byte of a UTF-8 name
// can be.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Case counts here, unlike in contains_ci. A text shorter than the prefix compares unequal, since
// substr stops at its end.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Pairs the words before " Error: " with the type they stand for.
struct Family {
  std::string_view prefix;
  EngineErrorType type;
};

// Prefixes the engine puts before its texts ("Catalog Error: ...").
constexpr std::array kFamilies{
    Family{"Out of Range", EngineErrorType::OutOfRange},
    Family{"Conversion", EngineErrorType::Conversion},
    Family{"Unknown Type", EngineErrorType::UnknownType},
    Family{"Decimal", EngineErrorType::Decimal},
    Family{"Mismatch Type", EngineErrorType::MismatchType},
    Family{"Divide by Zero", EngineErrorType::DivideByZero},
    Family{"Object Size", EngineErrorType::ObjectSize},
    Family{"Invalid type", EngineErrorType::InvalidType},
    Family{"Serialization", EngineErrorType::Serialization},
    Family{"TransactionContext", EngineErrorType::Transaction},
    Family{"Not implemented", EngineErrorType::NotImplemented},
    Family{"Expression", EngineErrorType::Expression},
    Family{"Catalog", EngineErrorType::Catalog},
    Family{"Parser", EngineErrorType::Parser},
    Family{"Planner", EngineErrorType::Planner},
    Family{"Scheduler", EngineErrorType::Scheduler},
    Family{"Executor", EngineErrorType::Executor},
    Family{"Constraint", EngineErrorType::Constraint},
    Family{"Index", EngineErrorType::Index},
    Family{"Stat", EngineErrorType::Stat},
    Family{"Connection", EngineErrorType::Connection},
    Family{"Syntax", EngineErrorType::Syntax},
    Family{"Settings", EngineErrorType::Settings},
    Family{"Binder", EngineErrorType::Binder},
    Family{"Network", EngineErrorType::Network},
    Family{"Optimizer", EngineErrorType::Optimizer},
    Family{"NullPointer", EngineErrorType::NullPointer},
    Family{"IO", EngineErrorType::Io},
    Family{"INTERRUPT", EngineErrorType::Interrupt},
    Family{"FATAL", EngineErrorType::Fatal},
    Family{"INTERNAL", EngineErrorType::Internal},
    Family{"Invalid Input", EngineErrorType::InvalidInput},
    Family{"Out of Memory", EngineErrorType::OutOfMemory},
    Family{"Permission", EngineErrorType::Permission},
    Family{"Parameter Not Resolved", EngineErrorType::ParameterNotResolved},
    Family{"Parameter Not Allowed", EngineErrorType::ParameterNotAllowed},
    Family{"Dependency", EngineErrorType::Dependency},
    Family{"HTTP", EngineErrorType::Http},
    Family{"Missing Extension", EngineErrorType::MissingExtension},
    Family{"Extension Autoloading", EngineErrorType::Autoload},
    Family{"Sequence", EngineErrorType::Sequence},
    Family{"Invalid Configuration", EngineErrorType::InvalidConfiguration},
    Family{"Invalid", EngineErrorType::Invalid},
};

// Splits "<Family> Error: rest" into the family and the rest.
std::pair<std::optional<EngineErrorType>, std::string_view> strip_family(std::string_view text) {
  for (const auto& f : kFamilies) {
    // The 8 is the length of " Error: ". In "Catalog Error: x" the prefix takes 7 characters and
    // the rest starts at 15. Because " Error: " must follow the prefix directly, "Invalid" does
    // not match "Invalid Input Error: " and the order of the table is free. A text with nothing
    // after the prefix is not split.
    if (text.size() > f.prefix.size() + 8 &&
        find_ci(text.substr(0, f.prefix.size()), f.prefix) == 0 &&
        text.substr(f.prefix.size(), 8) == " Error: ") {
      return {f.type, text.substr(f.prefix.size() + 8)};
    }
  }
  // Without a known family the whole text is the message.
  return {std::nullopt, text};
}

// The engine's internal type names as PostgreSQL calls them.
std::string pg_type_name(std::string_view t) {
  // Compared in upper case, so the spelling of the engine's text does not matter.
  std::string u;
  for (char c : t) u.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  struct N {
    std::string_view from, to;
  };
  // INT8 to INT128 count bits here, so INT8 is the one-byte integer and not PostgreSQL's
  // eight-byte int8. PostgreSQL has no unsigned types, so each unsigned one maps to a signed type
  // that holds its range: UINT32 reaches 4294967295, too large for integer, and becomes bigint.
  static constexpr std::array kNames{
      N{"INT8", "smallint"},   N{"TINYINT", "smallint"},
      N{"INT16", "smallint"},  N{"SMALLINT", "smallint"},
      N{"INT32", "integer"},   N{"INTEGER", "integer"},
      N{"INT64", "bigint"},    N{"BIGINT", "bigint"},
      N{"INT128", "numeric"},  N{"HUGEINT", "numeric"},
      N{"UINT8", "smallint"},  N{"UINT16", "integer"},
      N{"UINT32", "bigint"},   N{"UINT64", "numeric"},
      N{"FLOAT", "real"},      N{"DOUBLE", "double precision"},
      N{"BOOLEAN", "boolean"}, N{"BOOL", "boolean"},
      N{"DATE", "date"},       N{"TIMESTAMP", "timestamp"},
      N{"TIME", "time"},       N{"INTERVAL", "interval"},
      N{"VARCHAR", "text"},    N{"BLOB", "bytea"},
      N{"UUID", "uuid"},       N{"JSON", "json"},
  };
  for (const auto& n : kNames)
    if (u == n.from) return std::string(n.to);
  // Matched by prefix because the engine writes the precision too: "DECIMAL(10,2)" becomes
  // numeric.
  if (starts_with(u, "DECIMAL")) return "numeric";
  if (starts_with(u, "TIMESTAMP WITH TIME ZONE")) return "timestamp with time zone";
  // A type not listed, such as a user's own, is reported under its own name in lower case.
  std::string l;
  for (char c : t) l.push_back(lower(c));
  return l;
}

// The fatal flag starts false in every mapper's result; map_engine_error sets the real value at
// its end.
MappedError make(std::string_view sqlstate, std::string message) {
  return MappedError{std::string(sqlstate), std::move(message), false};
}

// " (line n)", or " (line n, column "c")" when the reader names the column
// whose cell it could not convert, as PostgreSQL's COPY context does.
std::string csv_line_suffix(std::string_view text) {
  // The full label is tried before the bare "Line:". With neither, the suffix is empty, so callers
  // can append it without a check.
  auto line = number_after(text, "CSV Error on Line:");
  if (!line) line = number_after(text, "Line:");
  if (!line) return {};
  std::string suffix = " (line " + std::to_string(*line);
  constexpr std::string_view kColumn = "Error when converting column";
  if (const auto at = find_ci(text, kColumn); at != std::string_view::npos) {
    // Only the rest of that one line is searched, from after the phrase, so a quoted word further
    // down is not taken for the column.
    if (auto column = quoted_after(first_line(text.substr(at)), kColumn.size()))
      suffix += ", column \"" + *column + "\"";
  }
  return suffix + ")";
}

// Needs both views of the message: `line` is its first line, while the value and the row of a CSV
// failure stand in other lines of `text`.
MappedError map_conversion(std::string_view text, std::string_view line) {
  // A CSV conversion failure carries the row in its preamble and the value
  // in a later line, followed by a long dialect dump that is dropped.
  std::size_t at = find_ci(text, "Could not convert string");
  if (at != std::string_view::npos) {
    std::string_view rest = first_line(text.substr(at));
    auto value = quoted_after(rest, std::string_view("Could not convert string").size());
    // The last " to " is the one before the type, since the value may hold the same word: in 'up
    // to 5' to INT32 the type is still INT32, reported as integer.
    std::size_t to = rest.rfind(" to ");
    std::string type = "integer";
    if (to != std::string_view::npos) {
      std::string_view t = rest.substr(to + 4);
      // The type may be quoted and end in a full stop; both are removed before the lookup, or the
      // name would not be found in the table.
      if (!t.empty() && (t.front() == '\'' || t.front() == '"')) t = t.substr(1);
      while (!t.empty() && (t.back() == '\'' || t.back() == '"' || t.back() == '.'))
        t.remove_suffix(1);
      type = pg_type_name(t);
    }
    // If no quoted value is found, the message shows an empty one rather than failing.
    std::string msg = "invalid input syntax for type " + type + ": \"" + value.value_or("") + "\"";
    if (contains_ci(text, "CSV Error")) msg += csv_line_suffix(text);
    return make(state::kInvalidTextRepresentation, std::move(msg));
  }
  // Must come before the general "out of range" test below, which would report a bad date as a
  // number out of range.
  for (std::string_view kind : {std::string_view("date"), std::string_view("timestamp")}) {
    std::string marker = std::string(kind) + " field value out of range";
    if (find_ci(line, marker) != std::string_view::npos) {
      auto value = quoted_after(line);
      return make(state::kInvalidTextRepresentation, "invalid input syntax for type " +
                                                         std::string(kind) + ": \"" +
                                                         value.value_or("") + "\"");
    }
  }
  if (contains_ci(line, "Malformed JSON")) {
    return make(state::kInvalidTextRepresentation,
                "invalid input syntax for type json: " + std::string(line));
  }
  if (contains_ci(line, "out of range")) {
    return make(state::kNumericValueOutOfRange, "value out of range: " + std::string(line));
  }
  std::string msg = "invalid input syntax: " + std::string(line);
  if (contains_ci(text, "CSV Error")) msg += csv_line_suffix(text);
  return make(state::kInvalidTextRepresentation, std::move(msg));
}

// The first word of the engine's sentence tells what kind of object is meant and so which state
// applies: `Schema with name ...` gives a schema state, `Table with name ...` an undefined table.
MappedError map_catalog(std::string_view line) {
  if (contains_ci(line, "already exists")) {
    auto name = name_after(line, "with name").value_or("");
    if (starts_with(line, "Schema"))
      return make(state::kDuplicateSchema, "schema \"" + name + "\" already exists");
    if (starts_with(line, "Column"))
      return make(state::kDuplicateColumn, "column \"" + name + "\" already exists");
    if (starts_with(line, "Catalog"))
      return make(state::kDuplicateDatabase, "database \"" + name + "\" already exists");
    // Any other kind of object that already exists is reported as a relation.
    return make(state::kDuplicateTable, "relation \"" + name + "\" already exists");
  }
  if (contains_ci(line, "does not exist") || contains_ci(line, "could not be found")) {
    auto name = name_after(line, "with name");
    // Some messages quote the name without the words "with name" before it.
    if (!name) name = quoted_after(line);
    std::string n = name.value_or("");
    if (starts_with(line, "Schema"))
      return make(state::kInvalidSchemaName, "schema \"" + n + "\" does not exist");
    if (starts_with(line, "Catalog"))
      return make(state::kInvalidCatalogName, "database \"" + n + "\" does not exist");
    // Searched anywhere in the line, because a kind may come first, as in "Scalar Function with
    // name". It must stand before the Table test: "Table Function with name" also starts with
    // "Table" but is no relation.
    if (contains_ci(line, "Function with name") || contains_ci(line, "Macro with name"))
      return make(state::kUndefinedFunction, "function " + n + " does not exist");
    if (starts_with(line, "Type"))
      return make(state::kUndefinedObject, "type \"" + n + "\" does not exist");
    if (starts_with(line, "Table") || starts_with(line, "View"))
      return make(state::kUndefinedTable, "relation \"" + n + "\" does not exist");
    // The kind is not known, so the engine's own sentence is kept.
    return make(state::kUndefinedObject, std::string(line));
  }
  return make(state::kUndefinedObject, std::string(line));
}

MappedError map_binder(std::string_view line) {
  // A view's or macro's read refused while the engine bound it where no
  // session keeps the refusal (shim/stored_reads): the bind's text is all
  // the engine passes on. Within a session the refusal keeps its own state
  // and never reaches this mapping.
  if (starts_with(line, "permission denied"))
    return make(state::kInsufficientPrivilege, std::string(line));
  // The quote right after the word is part of the test: it tells this sentence from the `Catalog
  // with name` form that map_catalog reads.
  if (starts_with(line, "Catalog \"") && contains_ci(line, "does not exist")) {
    return make(state::kInvalidCatalogName,
                "database \"" + quoted_after(line).value_or("") + "\" does not exist");
  }
  if (contains_ci(line, "Referenced column")) {
    return make(state::kUndefinedColumn,
                "column \"" + quoted_after(line).value_or("") + "\" does not exist");
  }
  if (contains_ci(line, "does not have a column")) {
    std::size_t col = find_ci(line, "does not have a column");
    // The search starts at the phrase because the table is quoted before it: in `Table "t" does
    // not have a column named "c"` the wanted name is c.
    auto c = quoted_after(line, col);
    return make(state::kUndefinedColumn, "column \"" + c.value_or("") + "\" does not exist");
  }
  if (contains_ci(line, "Referenced table")) {
    return make(state::kUndefinedTable,
                "missing FROM-clause entry for table \"" + quoted_after(line).value_or("") + "\"");
  }
  if (contains_ci(line, "Ambiguous reference"))
    return make(state::kAmbiguousColumn, std::string(line));
  // Grouping errors are recognized only by the clause they mention, so this broad test comes after
  // those for missing columns and tables.
  if (contains_ci(line, "GROUP BY")) return make(state::kGroupingError, std::string(line));
  if (contains_ci(line, "No function matches") ||
      contains_ci(line, "does not support the supplied arguments"))
    return make(state::kUndefinedFunction, std::string(line));
  // The file is attached under another name: it is in use, not a name taken.
  if (contains_ci(line, "Unique file handle conflict") || contains_ci(line, "already attached"))
    return make(state::kObjectInUse, std::string(line));
  // The binder can report a missing table in the catalog's wording; map_catalog already knows how
  // to read it.
  if (contains_ci(line, "Table with name") && contains_ci(line, "does not exist"))
    return map_catalog(line);
  // What remains is a statement the engine could parse but not bind, reported under the syntax
  // error state.
  return make(state::kSyntaxError, std::string(line));
}

MappedError map_io(std::string_view line) {
  // Two wordings of one case: a pattern that matched nothing and a single path that could not be
  // opened.
  if (contains_ci(line, "No files found that match the pattern") ||
      (contains_ci(line, "Cannot open file") && contains_ci(line, "No such file"))) {
    return make(state::kUndefinedFile, "could not open file \"" + quoted_after(line).value_or("") +
                                           "\": No such file or directory");
  }
  // A read-only open cannot create the database, so a missing file is reported as one.
  if (contains_ci(line, "in read-only mode: database does not exist")) {
    return make(state::kUndefinedFile, "could not open database file \"" +
                                           quoted_after(line).value_or("") +
                                           "\": No such file or directory");
  }
  // Another process holds the file. Its number is added when the engine names it: "(PID 4211" in
  // the text puts " (PID 4211)" at the end of the message.
  if (contains_ci(line, "Could not set lock on file")) {
    std::string msg = "could not lock database file \"" + quoted_after(line).value_or("") +
                      "\": it is in use by another process";
    if (auto pid = number_after(line, "(PID")) msg += " (PID " + std::to_string(*pid) + ")";
    return make(state::kLockNotAvailable, std::move(msg));
  }
  if (contains_ci(line, "not a valid DuckDB database file")) {
    return make(state::kBadCopyFileFormat,
                "file \"" + quoted_after(line).value_or("") + "\" is not a database file");
  }
  if (contains_ci(line, "Permission denied"))
    return make(state::kInsufficientPrivilege, std::string(line));
  if (contains_ci(line, "No space left on device")) {
    return make(state::kDiskFull, "could not write to file \"" + quoted_after(line).value_or("") +
                                      "\": No space left on device");
  }
  // Catches the missing files not covered above. Here the engine's sentence is kept, since it may
  // not quote a path in a known place.
  if (contains_ci(line, "No such file or directory"))
    return make(state::kUndefinedFile, std::string(line));
  return make(state::kIoError, std::string(line));
}

MappedError map_invalid_input(std::string_view text, std::string_view line) {
  // The words the divisor guard raises. The comparison is exact, so a longer message that only
  // contains them is not taken for a division.
  if (line == "division by zero") return make(state::kDivisionByZero, "division by zero");
  // The checks of a CSV COPY read as text (shim/copy.cpp) word their own
  // refusals the way PostgreSQL does. They fail inside the engine's own
  // work, through its error() function, which hands back the Invalid Input
  // family and the text alone: the words are all there is to read.
  if (starts_with(line, "invalid input syntax for type "))
    return make(state::kInvalidTextRepresentation, std::string(line));
  // Both halves are required, since a line starting with `value "` alone could be about something
  // else.
  if (starts_with(line, "value \"") && contains_ci(line, "\" is out of range for type "))
    return make(state::kNumericValueOutOfRange, std::string(line));
  if (contains_ci(line, "No magic bytes found at end of file")) {
    return make(
        state::kBadCopyFileFormat,
        "invalid Parquet file \"" + quoted_after(line).value_or("") + "\": no Parquet magic bytes");
  }
  // A row with the wrong number of fields. It is tested before the other CSV cases because its
  // text can match them as well and they would say less.
  std::size_t cols = find_ci(text, "Expected Number of Columns:");
  if (cols != std::string_view::npos) {
    auto expected = number_after(text, "Expected Number of Columns:");
    auto found = number_after(text, "Found:");
    std::string suffix = csv_line_suffix(text);
    // With 3 columns expected, 5 found means extra data, while 2 found means the first one missing
    // is column 3, hence found + 1. If no count can be read, the message leaves the number out.
    if (expected && found && *found > *expected)
      return make(state::kBadCopyFileFormat, "extra data after last expected column" + suffix);
    std::string which = found ? " " + std::to_string(*found + 1) : std::string();
    return make(state::kBadCopyFileFormat, "missing data for column" + which + suffix);
  }
  // Here the format of the file could not be worked out, so the message names the file and no
  // line.
  if (contains_ci(line, "Error when sniffing file")) {
    auto path = quoted_after(line).value_or("");
    return make(state::kBadCopyFileFormat,
                "could not parse CSV file \"" + path + "\": " + std::string(line));
  }
  // Any other CSV failure, told by the words in the whole text, since the first line need not hold
  // them.
  if (contains_ci(text, "CSV Error")) {
    return make(state::kBadCopyFileFormat,
                "could not parse CSV file: " + std::string(line) + csv_line_suffix(text));
  }
  return make(state::kInvalidParameterValue, std::string(line));
}

MappedError map_transaction(std::string_view line) {
  // The engine names the refused database first and the one already written after "already
  // modified database". For `Attempting to write to database "b" ...  already modified database
  // "a"` the message says that a was written and b was not.
  if (contains_ci(line, "Attempting to write to database")) {
    auto written_pos = find_ci(line, "already modified database");
    auto x = quoted_after(line).value_or("");
    auto y = written_pos == std::string_view::npos ? std::string()
                                                   : quoted_after(line, written_pos).value_or("");
    return make(state::kInvalidTransactionState,
                "a transaction can write to only one database: \"" + y + "\" was written, \"" + x +
                    "\" was not");
  }
  // Three wordings of a lost race between transactions. They share the serialization failure
  // state, which clients commonly treat as a sign to run the transaction again.
  if (contains_ci(line, "write-write conflict") || contains_ci(line, "Conflict on update") ||
      contains_ci(line, "Conflict on tuple deletion")) {
    return make(state::kSerializationFailure,
                "could not serialize access due to concurrent update");
  }
  if (contains_ci(line, "Current transaction is aborted")) {
    return make(state::kInFailedTransaction,
                "current transaction is aborted, commands ignored until end of transaction block");
  }
  // The two tests tell opposite mistakes apart: ending a transaction that was never begun, and
  // beginning one inside another.
  if (contains_ci(line, "no transaction is active"))
    return make(state::kNoActiveTransaction, "there is no transaction in progress");
  if (contains_ci(line, "within a transaction"))
    return make(state::kActiveTransaction, "there is already a transaction in progress");
  return make(state::kInvalidTransactionState, std::string(line));
}

MappedError map_constraint(std::string_view line) {
  // The column follows the colon: `NOT NULL constraint failed: orders.qty` gives column qty of
  // relation orders.
  if (contains_ci(line, "NOT NULL constraint failed")) {
    std::size_t colon = line.find(':');
    std::string_view ref =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!ref.empty() && ref.front() == ' ') ref.remove_prefix(1);
    // The last dot separates the column, so a schema stays with its table: `s.orders.qty` splits
    // into `s.orders` and `qty`. Without a dot the whole text is the column and the relation is
    // left empty.
    std::size_t dot = ref.rfind('.');
    std::string table =
        dot == std::string_view::npos ? std::string() : std::string(ref.substr(0, dot));
    std::string column = std::string(dot == std::string_view::npos ? ref : ref.substr(dot + 1));
    return make(state::kNotNullViolation, "null value in column \"" + column + "\" of relation \"" +
                                              table + "\" violates not-null constraint");
  }
  if (contains_ci(line, "duplicate key") || contains_ci(line, "UNIQUE constraint")) {
    // The key is added only when the engine quotes it.
    auto key = quoted_after(line);
    std::string msg = "duplicate key value violates unique constraint";
    if (key) msg += ": key \"" + *key + "\" already exists";
    return make(state::kUniqueViolation, std::move(msg));
  }
  if (contains_ci(line, "CHECK constraint"))
    return make(state::kCheckViolation, "new row violates check constraint: " + std::string(line));
  if (contains_ci(line, "foreign key"))
    return make(state::kForeignKeyViolation,
                "foreign key constraint violated: " + std::string(line));
  // An unknown wording is still a constraint failure, so it keeps a state of that class along with
  // the engine's text.
  return make(state::kCheckViolation, std::string(line));
}

}  // namespace

// Expects the type the engine reported and its full text, prefix included. The steps depend on
// their order: the prefix is removed, the type settled, the message mapped and then scrubbed.
MappedError map_engine_error(EngineErrorType type, std::string_view text) {
  auto [family, rest] = strip_family(text);
  // The prefix decides only when the caller has no better type than Invalid; a definite type is
  // believed over the text.
  if (type == EngineErrorType::Invalid && family) type = *family;
  // An interrupt met inside other work (a table function's bind, a nested
  // query) arrives wrapped in that work's family: it is still an interrupt.
  if (auto [inner, inner_rest] = strip_family(rest); inner == EngineErrorType::Interrupt) {
    type = EngineErrorType::Interrupt;
    rest = inner_rest;
  }
  // Most mappers see the first line alone, which keeps later dumps out of the message. The
  // conversion and invalid input mappers also get `rest`, because CSV details stand in later
  // lines.
  std::string_view line = first_line(rest);
  MappedError out;
  bool fatal = false;
  switch (type) {
    case EngineErrorType::Parser:
    case EngineErrorType::Syntax:
      // A real syntax error keeps the engine's words. Anything else the parser turns down is
      // marked as a form this engine does not support.
      if (contains_ci(line, "syntax error")) {
        out = make(state::kSyntaxError, std::string(line));
      } else {
        out = make(state::kSyntaxError, std::string(line) + " (not supported by this engine)");
      }
      break;
    case EngineErrorType::NotImplemented:
      out = make(state::kSyntaxError, std::string(line) + " (not supported by this engine)");
      break;
    case EngineErrorType::Catalog:
      out = map_catalog(line);
      break;
    case EngineErrorType::Binder:
      out = map_binder(line);
      break;
    case EngineErrorType::Conversion:
    case EngineErrorType::InvalidType:
    case EngineErrorType::MismatchType:
      out = map_conversion(rest, line);
      break;
    case EngineErrorType::OutOfRange:
    case EngineErrorType::Decimal:
      out = make(state::kNumericValueOutOfRange, "value out of range: " + std::string(line));
      break;
    case EngineErrorType::DivideByZero:
      // The engine's text is dropped: the wording is fixed, the same as for a zero caught by the
      // divisor guard.
      out = make(state::kDivisionByZero, "division by zero");
      break;
    case EngineErrorType::Constraint:
      out = map_constraint(line);
      break;
    case EngineErrorType::Io:
      out = map_io(line);
      break;
    case EngineErrorType::InvalidInput:
      out = map_invalid_input(rest, line);
      break;
    case EngineErrorType::Transaction:
      out = map_transaction(line);
      break;
    case EngineErrorType::Interrupt:
      // Also fixed, since the text of an interrupt may come from whatever work it was wrapped in.
      out = make(state::kQueryCanceled, "canceling statement due to user request");
      break;
    case EngineErrorType::OutOfMemory:
      // The statement failed alone, under the engine's memory limit; the
      // session and the engine go on.
      out = make(state::kOutOfMemory, "out of memory: " + std::string(line));
      break;
    case EngineErrorType::Permission:
      out = make(state::kInsufficientPrivilege, std::string(line));
      break;
    case EngineErrorType::Dependency:
      out = make(state::kDependentObjectsStillExist, std::string(line));
      break;
    case EngineErrorType::Settings:
    case EngineErrorType::InvalidConfiguration:
      out = make(state::kInvalidParameterValue, std::string(line));
      break;
    case EngineErrorType::MissingExtension:
    // A function that lives in an extension which is absent or did not load looks undefined to the
    // client.
    case EngineErrorType::Autoload:
      out = make(state::kUndefinedFunction,
                 "function is not available in this engine: " + std::string(line));
      break;
    case EngineErrorType::ParameterNotResolved:
    case EngineErrorType::ParameterNotAllowed:
    case EngineErrorType::Expression:
      out = make(state::kSyntaxError, std::string(line));
      break;
    case EngineErrorType::Fatal:
      // Marks the error as fatal whatever its text says.
      fatal = true;
      out = make(state::kInternalError, "internal error: " + std::string(line));
      break;
    // Families with no case above, such as Index or Network, are reported as internal errors with
    // the engine's first line.
    default:
      if (contains_ci(line, "database has been invalidated")) fatal = true;
      out = make(state::kInternalError, "internal error: " + std::string(line));
      break;
  }
  // Tested on the full text and for every type, because the phrase can stand in a later line or
  // arrive under another family.
  if (contains_ci(text, "database has been invalidated")) fatal = true;
  // Done after mapping, so that names and paths a mapper copied into the message are scrubbed
  // along with the engine's own words.
  out.message = scrub_message(out.message);
  // Scrubbing can leave nothing, and the client should still get a message.
  if (out.message.empty()) out.message = "statement failed";
  // Set last because each branch above assigns `out` whole, with the flag false.
  out.fatal = fatal;
  return out;
}

// A refusal already has its state and PostgreSQL wording, so it is not classified: only the
// message is scrubbed. It is never fatal.
MappedError map_refusal(const SqlError& refusal) {
  MappedError out{refusal.sqlstate, scrub_message(refusal.message), false};
  if (out.message.empty()) out.message = "statement failed";
  return out;
}

}  // namespace orvand::sql
