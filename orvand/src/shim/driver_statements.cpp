/*
 * Sorts a statement by its first keyword and answers either with a refusal that holds an SQLSTATE
 * and a text, or with nullopt when nothing here objects to it. The first keyword settles most
 * cases; ROLLBACK, ABORT, DROP and TRUNCATE also need a scan of the tokens, because the same word
 * starts forms that pass. No state is kept between calls, and the statement is only read.
 */
#include "shim/driver_statements.hpp"

#include <string>

#include "orvandb/core/protocol/codes.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

constexpr std::string_view kWhole =
    " is not supported: a transaction block is committed or rolled back as a whole; run it "
    "without savepoints";
constexpr std::string_view kNoCursors =
    " is not supported: this server keeps no cursors; run the query itself, or read its rows in "
    "parts through the extended protocol (Execute with a row limit)";
constexpr std::string_view kNoNotifications =
    " is not supported: this server sends no notifications; query the data for the change "
    "instead";

// `why` follows `what` with nothing put between them, so each reason text has to begin with its
// own space.
engine::Refuse not_supported(std::string_view what, std::string_view why) {
  return refuse(sqlstate::kSyntaxError, std::string(what) + std::string(why));
}

// Whether a comma separates names at the top level (not inside the
// argument list of DROP FUNCTION f(a, b)).
bool several_objects(const Statement& st) {
  int depth = 0;
  for (const auto& t : st.tokens) {
    if (t.is_punct('(')) ++depth;
    if (t.is_punct(')')) --depth;
    // Tested after the depth is updated, so only commas outside all parentheses count. In DROP
    // FUNCTION f(a, b), g(c) the first comma is at depth 1 and is passed over; the one after the
    // closing parenthesis is at depth 0 and returns true.
    if (depth == 0 && t.is_punct(',')) return true;
  }
  return false;
}

}  // namespace

std::optional<engine::Refuse> refuse_driver_statement(const Statement& st) {
  if (st.keywords.empty()) return std::nullopt;
  const std::string& k0 = st.keywords[0];
  if (k0 == "SAVEPOINT") return not_supported("SAVEPOINT", kWhole);
  if (k0 == "RELEASE") return not_supported("RELEASE SAVEPOINT", kWhole);
  // A plain ROLLBACK or ABORT must pass, since it ends the block. The TO keyword is searched for
  // in all the tokens because other words may precede it, as in ROLLBACK WORK TO SAVEPOINT a.
  if (k0 == "ROLLBACK" || k0 == "ABORT") {
    for (const auto& t : st.tokens)
      if (t.is_keyword("TO")) return not_supported("ROLLBACK TO SAVEPOINT", kWhole);
    return std::nullopt;
  }
  if (k0 == "DECLARE") return not_supported("DECLARE CURSOR", kNoCursors);
  // The keywords are held in upper case, so the message names the command that way however the
  // client typed it.
  if (k0 == "FETCH" || k0 == "MOVE" || k0 == "CLOSE") return not_supported(k0, kNoCursors);
  if (k0 == "LISTEN" || k0 == "UNLISTEN" || k0 == "NOTIFY")
    return not_supported(k0, kNoNotifications);
  // Statements prepared in SQL would run past the checks every statement
  // meets; the extended protocol's are checked when parsed.
  if (k0 == "PREPARE")
    return refuse(sqlstate::kInsufficientPrivilege,
                  "PREPARE is not permitted; prepare the statement through the extended protocol "
                  "(Parse, then Bind and Execute)");
  if (k0 == "EXECUTE")
    return refuse(sqlstate::kInsufficientPrivilege,
                  "EXECUTE is not permitted; run a statement prepared through the extended "
                  "protocol with Bind and Execute");
  if (k0 == "DEALLOCATE")
    return refuse(sqlstate::kInsufficientPrivilege,
                  "DEALLOCATE is not permitted; close a statement prepared through the extended "
                  "protocol with Close");
  // With a single object, as in DROP TABLE a, this test fails and the statement passes through to
  // the nullopt below.
  if ((k0 == "DROP" || k0 == "TRUNCATE") && several_objects(st)) {
    return k0 == "DROP" ? not_supported("DROP of several objects in one statement",
                                        " is not supported; drop one object per statement")
                        : not_supported("TRUNCATE of several tables in one statement",
                                        " is not supported; truncate one table per statement");
  }
  return std::nullopt;
}

}  // namespace orvand::shim
