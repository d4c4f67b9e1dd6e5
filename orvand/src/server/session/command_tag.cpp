/*
 * Builds a statement's completion tag from its arguments alone, keeping no state. The statement
 * class picks the verb where it can, and the count is the engine's when it gave one, else the rows
 * sent. A whole-word search of the SQL settles whether a table was filled by a query.
 */
#include "server/session/command_tag.hpp"

#include <cctype>
#include <vector>

#include "sql/leading_words.hpp"

namespace orvand::server {
namespace {

using engine::StatementClass;

bool is_counted_verb(std::string_view v) {
  return v == "SELECT" || v == "INSERT" || v == "UPDATE" || v == "DELETE" || v == "MERGE" ||
         v == "COPY";
}

std::string verb_of(const engine::Run& run) {
  switch (run.cls) {
    case StatementClass::Select:
      return "SELECT";
    case StatementClass::Insert:
      return "INSERT";
    case StatementClass::Update:
      return "UPDATE";
    case StatementClass::Delete:
      return "DELETE";
    case StatementClass::Merge:
      return "MERGE";
    case StatementClass::Copy:
      return "COPY";
    case StatementClass::CreateAs:
      return "SELECT";
    default:
      break;
  }
  // For the remaining classes a tag already set wins over the SQL's first word; text without one
  // answers OK.
  if (!run.tag.empty()) return run.tag;
  auto w = sql::leading_words(run.sql, 2);
  return w.empty() ? std::string("OK") : w[0];
}

std::string with_count(const std::string& verb, std::uint64_t count) {
  if (verb == "INSERT") return "INSERT 0 " + std::to_string(count);
  return verb + " " + std::to_string(count);
}

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

bool has_word(std::string_view sql, std::string_view word) {
  // Adding to i, not subtracting the sizes, keeps the unsigned arithmetic from wrapping when sql
  // is shorter than word.
  for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < word.size() && match; ++j) {
      match = std::toupper(static_cast<unsigned char>(sql[i + j])) == word[j];
    }
    if (!match) continue;
    const std::size_t e = i + word.size();
    // In "BASE" the letters AS match at index 1, but the B before them rejects the hit.
    const bool left = i == 0 || !is_word_char(sql[i - 1]);
    const bool right = e == sql.size() || !is_word_char(sql[e]);
    if (left && right) return true;
  }
  return false;
}

std::string command_tag(const engine::Run& run, std::optional<std::uint64_t> engine_count,
                        std::uint64_t rows_sent) {
  const std::string verb = verb_of(run);
  if (!engine_count) return is_counted_verb(verb) ? with_count(verb, rows_sent) : verb;
  if (run.cls == StatementClass::CreateAs) return with_count("SELECT", *engine_count);
  // With a count of 10, a Ddl run of CREATE TABLE t AS FROM s yields "SELECT 10"; CREATE TABLE t
  // (a INT) drops its count.
  if (run.cls == StatementClass::Ddl || !is_counted_verb(verb)) {
    // CREATE TABLE ... AS answers like the SELECT that filled it.
    if (has_word(run.sql, "AS") && has_word(run.sql, "TABLE"))
      return with_count("SELECT", *engine_count);
    return verb;
  }
  return with_count(verb, *engine_count);
}

}  // namespace orvand::server
