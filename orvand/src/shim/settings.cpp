// SET, RESET and SHOW: the search paths, the settings clients send and
// ignore, and nothing else (DuckDB's own settings stay out of reach).

#include <array>
#include <cctype>
#include <cmath>
#include <orvandb/core/protocol/codes.hpp>
#include <string>
#include <utility>

#include "engine/duck_exec.hpp"
#include "shim/handlers.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

// Accepted by SET and RESET without effect, whatever the value.
constexpr std::array<std::string_view, 3> kIgnored = {"extra_float_digits", "application_name",
                                                      "datestyle"};
constexpr std::string_view kStatementTimeout = "statement_timeout";

// The comparison is exact, so callers pass the name in lower case.
bool ignored(std::string_view lower) {
  for (auto n : kIgnored) {
    if (lower == n) return true;
  }
  return false;
}

engine::Refuse unrecognized(std::string_view name) {
  return refuse(sqlstate::kUndefinedObject,
                "unrecognized configuration parameter \"" + std::string(name) + "\"");
}

// The value tokens of SET as text: strings decoded, names as written.
std::vector<std::string> values(const Statement& st, std::size_t from) {
  // Commas are dropped, so a list a, b gives two entries, while a value such as 5 min written
  // without quotes comes back in pieces that the caller has to join.
  std::vector<std::string> out;
  for (std::size_t i = from; i < st.tokens.size(); ++i) {
    const auto& t = st.tokens[i];
    if (t.is_punct(',')) continue;
    out.push_back(t.value);
  }
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// First element of a search path value: `"a", public`, `a`, or '"a", public'.
std::optional<std::string> first_path_element(const Statement& st, std::size_t from) {
  // A name token is the element itself. A string is cut at its first comma, trimmed and stripped
  // of its outer quotes, so '"a", public' gives a. Any other token, or none, gives nothing, which
  // the caller answers as a syntax error.
  if (from >= st.tokens.size()) return std::nullopt;
  const auto& t = st.tokens[from];
  if (t.is_name()) return t.value;
  if (t.kind != TokenKind::String) return std::nullopt;
  std::string v = trim(t.value.substr(0, t.value.find(',')));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

engine::Outcome set_search_path(SessionNamespace& ns, const Statement& st, std::size_t from) {
  auto first = first_path_element(st, from);
  if (!first) return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  // An attached alias wins over a schema of the same name. Elements after the first have no
  // effect.
  if (ns.find(*first) != nullptr) {
    auto r = ns.set_home(*first);
    if (!r) return from_error(std::move(r).error());
    return engine::Reply{"SET"};
  }
  // Not an alias: a schema of the current database.
  auto r = ns.use_schema(*first);
  // Whatever made use_schema fail, the client is told that the schema does not exist.
  if (!r) return refuse(sqlstate::kInvalidSchemaName, "schema \"" + *first + "\" does not exist");
  return engine::Reply{"SET"};
}

constexpr std::string_view kReadOnlySetting = "default_transaction_read_only";

// A session turns read-only or back between transactions only: a block
// keeps the mode it began with.
engine::Outcome set_read_only(SessionNamespace& ns, bool on, engine::TxnMode mode,
                              std::string tag) {
  // Setting the value already in force succeeds even inside a block, because nothing changes;
  // clients that repeat their settings are not turned away.
  if (on == ns.read_only_session()) return engine::Reply{std::move(tag)};
  if (mode == engine::TxnMode::Block)
    return refuse(sqlstate::kActiveTransaction,
                  "default_transaction_read_only cannot be changed inside a transaction block");
  if (auto r = ns.set_read_only_session(on); !r) return std::move(r).error();
  return engine::Reply{std::move(tag)};
}

// The Boolean forms a setting takes: on/off, true/false, yes/no, 1/0.
std::optional<bool> boolean_value(std::string_view text) {
  // Case does not matter, but the word must be complete: "ON" is taken, "tr" is not.
  const std::string v = sql::ascii_lower(text);
  if (v == "on" || v == "true" || v == "yes" || v == "1") return true;
  if (v == "off" || v == "false" || v == "no" || v == "0") return false;
  return std::nullopt;
}

// A time in milliseconds as the server reads one: a number of
// milliseconds, or a number with a unit (us, ms, s, min, h, d), rounded to
// whole milliseconds; 0 is no limit.
std::optional<std::uint32_t> milliseconds_value(std::string_view text) {
  // "1.5 s" splits into the number 1.5 and the unit s, and gives 1500. The number must come first,
  // so a sign or a bare unit gives nothing.
  std::string v = trim(std::string(text));
  std::size_t end = 0;
  while (end < v.size() && (std::isdigit(static_cast<unsigned char>(v[end])) || v[end] == '.'))
    ++end;
  if (end == 0) return std::nullopt;
  double number = 0;
  try {
    std::size_t used = 0;
    number = std::stod(v.substr(0, end), &used);
    // The scan above lets several dots through; stod stops at the second one, so "1.2.3" is caught
    // by the length it used. A lone "." makes it throw, which ends in the same answer.
    if (used != end) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  // Blanks between number and unit are allowed; units are matched in lower case only.
  const std::string unit = trim(v.substr(end));
  double scale = 1;
  if (unit.empty() || unit == "ms") {
    scale = 1;
  } else if (unit == "us") {
    scale = 0.001;
  } else if (unit == "s") {
    scale = 1000;
  } else if (unit == "min") {
    scale = 60'000;
  } else if (unit == "h") {
    scale = 3'600'000;
  } else if (unit == "d") {
    scale = 86'400'000;
  } else {
    return std::nullopt;
  }
  const double ms = std::round(number * scale);
  // Checked before the cast, since converting a double that does not fit the integer type is
  // undefined. The limit is the largest signed 32-bit value: 24d gives 2073600000 and passes, 25d
  // gives 2160000000 and does not.
  if (ms > 2147483647.0) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

engine::Outcome set_statement_timeout(SessionNamespace& ns, const std::vector<std::string>& vals) {
  std::string text;
  // Joins the pieces again, so that 5 min without quotes is read as "5min".
  for (const auto& v : vals) text += v;
  if (sql::ascii_lower(text) == "default") {
    ns.set_statement_timeout_ms(0);
    return engine::Reply{"SET"};
  }
  // Negative values are caught first to give the range message; milliseconds_value would reject
  // them too, but only as invalid.
  if (!text.empty() && text.front() == '-')
    return refuse(sqlstate::kInvalidParameterValue,
                  text +
                      " ms is outside the valid range for parameter \"statement_timeout\" (0 .. "
                      "2147483647)");
  const auto ms = milliseconds_value(text);
  if (!ms)
    return refuse(sqlstate::kInvalidParameterValue,
                  "invalid value for parameter \"statement_timeout\": \"" + text + "\"");
  ns.set_statement_timeout_ms(*ms);
  return engine::Reply{"SET"};
}

// The value as SHOW gives it: the largest unit that holds it exactly.
std::string milliseconds_text(std::uint32_t ms) {
  // Zero is divisible by every unit and would otherwise come out as "0d".
  if (ms == 0) return "0";
  constexpr std::array<std::pair<std::uint32_t, std::string_view>, 4> kUnits = {
      {{86'400'000, "d"}, {3'600'000, "h"}, {60'000, "min"}, {1'000, "s"}}};
  // The units run from large to small, so the first exact divisor is the largest: 90000 is no
  // whole number of minutes and reads "90s", while 1500 fits none and reads "1500ms".
  for (const auto& [size, unit] : kUnits) {
    if (ms % size == 0) return std::to_string(ms / size) + std::string(unit);
  }
  return std::to_string(ms) + "ms";
}

}  // namespace

// SET [SESSION|LOCAL] name {TO|=} value[, …]
engine::Outcome handle_set(SessionNamespace& ns, const Statement& st, engine::TxnMode mode) {
  std::size_t i = 1;
  if (i < st.tokens.size() &&
      (st.tokens[i].is_keyword("SESSION") || st.tokens[i].is_keyword("LOCAL")))
    ++i;
  if (i >= st.tokens.size() || !st.tokens[i].is_name()) {
    return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  }
  std::string name = sql::ascii_lower(st.tokens[i].value);
  ++i;
  // SET TIME ZONE takes its value directly, with no TO or =, and continues as timezone.
  if (name == "time" && i < st.tokens.size() && st.tokens[i].is_keyword("ZONE")) {
    name = "timezone";
    ++i;
  } else if (i < st.tokens.size() &&
             (st.tokens[i].is_keyword("TO") || st.tokens[i].is_operator("="))) {
    ++i;
  } else if (name != "search_path" && name != "schema_search_path" && !ignored(name) &&
             name != "client_encoding" && name != "timezone" && name != kStatementTimeout) {
    return unrecognized(name);
  } else {
    return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  }

  // The tokens are passed on rather than their text, because a name and a string are read
  // differently in a search path.
  if (name == "search_path") return set_search_path(ns, st, i);
  if (name == "schema_search_path") {
    if (i >= st.tokens.size())
      return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
    // The literal is taken whole: aliases such as "archive.tar" hold dots.
    auto r = ns.set_current(st.tokens[i].value);
    if (!r) return from_error(std::move(r).error());
    return engine::Reply{"SET"};
  }
  // Returns before the value is looked at, so even an odd or absent one is accepted.
  if (ignored(name)) return engine::Reply{"SET"};
  const auto vals = values(st, i);
  const std::string value = vals.empty() ? std::string() : vals.front();
  if (name == kStatementTimeout) return set_statement_timeout(ns, vals);
  if (name == kReadOnlySetting) {
    // Exactly one value is required; a list such as on, off is refused rather than cut to its
    // first entry.
    const auto on = vals.size() == 1 ? boolean_value(value) : std::nullopt;
    if (!on)
      return refuse(sqlstate::kInvalidParameterValue,
                    "parameter \"default_transaction_read_only\" requires a Boolean value");
    return set_read_only(ns, *on, mode, "SET");
  }
  if (name == "client_encoding") {
    const auto v = sql::ascii_lower(value);
    // These spellings all mean UTF-8, which SHOW reports as well, so there is nothing to store.
    if (vals.size() == 1 && (v == "utf8" || v == "utf-8" || v == "unicode"))
      return engine::Reply{"SET"};
    return refuse(sqlstate::kInvalidParameterValue,
                  "invalid value for parameter \"client_encoding\": \"" + value + "\"");
  }
  if (name == "timezone") {
    const auto v = sql::ascii_lower(value);
    if (vals.size() == 1 && (v == "utc" || v == "etc/utc" || v == "gmt"))
      return engine::Reply{"SET"};
    // The engine answers in UTC only; a client converts in its queries.
    return refuse(sqlstate::kInvalidParameterValue,
                  "invalid value for parameter \"TimeZone\": \"" + value +
                      "\"; this server keeps TimeZone UTC: convert in the query with "
                      "AT TIME ZONE");
  }
  // Names no branch above has taken end here instead of going to the engine, which keeps settings
  // such as memory_limit out of a client's hands.
  return unrecognized(name);
}

// RESET name | RESET ALL
engine::Outcome handle_reset(SessionNamespace& ns, const Statement& st, engine::TxnMode mode) {
  if (st.tokens.size() != 2 || !st.tokens[1].is_name()) {
    return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  }
  const std::string name = sql::ascii_lower(st.tokens[1].value);
  if (name == "schema_search_path") {
    auto r = ns.reset_current();
    if (!r) return from_error(std::move(r).error());
    return engine::Reply{"RESET"};
  }
  // Off is the value RESET returns to. As with SET, a session that is read-only cannot be turned
  // back inside a block.
  if (name == kReadOnlySetting) return set_read_only(ns, false, mode, "RESET");
  if (name == kStatementTimeout || name == "all") ns.set_statement_timeout_ms(0);
  if (name == "all" || name == kStatementTimeout || name == "search_path" || ignored(name) ||
      name == "client_encoding" || name == "timezone") {
    return engine::Reply{"RESET"};
  }
  return unrecognized(name);
}

engine::Outcome handle_show(SessionNamespace& ns, const Statement& st) {
  // DuckDB would answer this and SHOW ALL TABLES with everything attached to the instance, so both
  // are answered as unknown relations before the engine sees them.
  if (st.starts_with({"SHOW", "DATABASES"})) {
    return refuse(sqlstate::kUndefinedTable, "relation \"databases\" does not exist");
  }
  if (st.starts_with({"SHOW", "ALL", "TABLES"})) {
    return refuse(sqlstate::kUndefinedTable, "relation \"all tables\" does not exist");
  }
  if (st.tokens.size() == 2 && st.tokens[1].is_name()) {
    const std::string name = sql::ascii_lower(st.tokens[1].value);
    std::optional<std::string> value;
    if (name == "schema_search_path") {
      value = ns.current_alias();
    } else if (name == "search_path") {
      const auto* cur = ns.current();
      // The alias is quoted because it may hold dots or other characters that a bare identifier
      // cannot. Without a current database only public is left.
      value = cur ? sql::quote_identifier(cur->alias) + ", public" : "public";
    } else if (name == "timezone") {
      value = "UTC";
    } else if (name == "client_encoding" || name == "server_encoding") {
      value = "UTF8";
    } else if (name == "datestyle") {
      value = "ISO, MDY";
    } else if (name == "server_version") {
      value = "15.0";
    } else if (name == "standard_conforming_strings") {
      value = "on";
    } else if (name == kStatementTimeout) {
      value = milliseconds_text(ns.statement_timeout_ms());
    } else if (name == kReadOnlySetting || name == "transaction_read_only") {
      // Both names read the one session flag. It cannot change within a block, so it also holds
      // for the transaction in progress.
      value = ns.read_only_session() ? "on" : "off";
    }
    if (value) {
      // The value is returned through a one-row query whose column bears the setting's name, so
      // clients read it like any other result.
      return make_run("SELECT " + sql::quote_literal(*value) + " AS " + sql::quote_identifier(name),
                      engine::StatementClass::Select, "SELECT");
    }
  }
  // Every other SHOW, for instance of a table, goes to the engine after its names are rewritten; a
  // refusal from the rewrite is returned instead.
  auto sql = rewrite_for_engine(ns, st.text);
  if (auto* r = std::get_if<engine::Refuse>(&sql)) return std::move(*r);
  engine::Run run;
  run.sql = std::get<std::string>(std::move(sql));
  run.cls = engine::StatementClass::Select;
  run.tag = "SELECT";
  return run;
}

}  // namespace orvand::shim
