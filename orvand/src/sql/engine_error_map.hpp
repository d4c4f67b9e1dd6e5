#pragma once
// Turns the embedded engine's error type and text into a SQLSTATE and a
// PostgreSQL-style message. The engine's interface tells a failure's family
// (its error type) and a text, nothing finer: within a family, and where a
// step tells no type at all (a failed prepare), the state is read from the
// text's words, since the engine gives nothing else to read it from. Pure
// text work: no engine headers, so it can be unit-tested and fuzzed on its
// own.

#include <string>
#include <string_view>

#include "sql/sql_error.hpp"

namespace orvand::sql {

/// The engine's error families, numbered as its C interface numbers them so
/// that a plain cast converts one into the other.
enum class EngineErrorType : int {
  Invalid = 0,
  OutOfRange = 1,
  Conversion = 2,
  UnknownType = 3,
  Decimal = 4,
  MismatchType = 5,
  DivideByZero = 6,
  ObjectSize = 7,
  InvalidType = 8,
  Serialization = 9,
  Transaction = 10,
  NotImplemented = 11,
  Expression = 12,
  Catalog = 13,
  Parser = 14,
  Planner = 15,
  Scheduler = 16,
  Executor = 17,
  Constraint = 18,
  Index = 19,
  Stat = 20,
  Connection = 21,
  Syntax = 22,
  Settings = 23,
  Binder = 24,
  Network = 25,
  Optimizer = 26,
  NullPointer = 27,
  Io = 28,
  Interrupt = 29,
  Fatal = 30,
  Internal = 31,
  InvalidInput = 32,
  OutOfMemory = 33,
  Permission = 34,
  ParameterNotResolved = 35,
  ParameterNotAllowed = 36,
  Dependency = 37,
  Http = 38,
  MissingExtension = 39,
  Autoload = 40,
  Sequence = 41,
  InvalidConfiguration = 42,
};

struct MappedError {
  std::string sqlstate;
  std::string message;
  /// The engine reported a failure after which it cannot go on: the process
  /// must end so that its owner restarts it.
  bool fatal = false;
};

/// Maps one engine failure. `type` may be Invalid when only the text is
/// known (a failed prepare); the family is then read from the text's
/// "<Family> Error: " prefix. The result is already scrubbed (see
/// `scrub_message`), except for internal database names, which only the
/// session can map back to its aliases.
MappedError map_engine_error(EngineErrorType type, std::string_view text);

/// A refusal of the stand-in's own that reached the client's statement
/// through the engine's work (a file judged while the engine bound a view's
/// read): its own state, its text shown as the engine's texts are.
MappedError map_refusal(const SqlError& refusal);

}  // namespace orvand::sql
