// Keeping internal names and engine noise out of what clients see.

#include <cctype>

#include "shim/dispatch.hpp"
#include "shim/namespace/catalog_macros.hpp"
#include "shim/namespace/catalog_snapshots.hpp"
#include "shim/namespace/session_namespace.hpp"
#include "sql/rewrite.hpp"

namespace orvand::shim {

namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 is where char
// is signed.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Replaces every internal name by what this session calls it.
std::string map_internal_names(const SessionNamespace& ns, std::string text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto at = text.find(sql::kInternalPrefix, i);
    if (at == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    // Text before the match is copied unchanged; the name then runs to the first character that
    // cannot belong to a word.
    out.append(text, i, at - i);
    std::size_t end = at;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string word = text.substr(at, end - at);
    if (word == kSystemDatabase) {
      // The catalog macros: __orvan_sys.pg.<name> reads as pg_catalog.<name>.
      if (text.compare(end, 4, ".pg.") == 0) end += 3;
      out += "pg_catalog";
    } else if (word.starts_with(kKeptCatalogPrefix)) {
      // The kept catalog rows: __orvan_kept_<name> reads as pg_catalog.<name>.
      out += "pg_catalog." + word.substr(kKeptCatalogPrefix.size());
    } else if (word == ns.private_name()) {
      out += kPrivateDefaultLabel;
    } else if (auto alias = ns.alias_of(word)) {
      out += *alias;
    } else {
      // A name this session has no word for belongs elsewhere, so neither it nor its owner is
      // shown.
      out += "another database";
    }
    i = end;
  }
  return out;
}

// Takes the newline before the line along and leaves the one after it, so the neighbours stay on
// separate lines. On the first line there is none to take, and the text then starts with a
// newline.
void erase_line_containing(std::string& text, std::size_t at) {
  auto begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin;
  auto end = text.find('\n', at);
  end = end == std::string::npos ? text.size() : end;
  text.erase(begin, end - begin);
}

}  // namespace

std::string scrub(const SessionNamespace& ns, std::string message) {
  std::erase(message, '\0');
  message = ns.user_paths(std::move(message));
  // "Did you mean …" can name another session's tables.
  for (auto at = message.find("Did you mean"); at != std::string::npos;
       at = message.find("Did you mean")) {
    // The hint goes up to the end of its line, with the blanks and newlines before it. Each round
    // removes its match, so searching again from the start comes to an end.
    auto end = message.find('\n', at);
    auto begin = at;
    while (begin > 0 && (message[begin - 1] == ' ' || message[begin - 1] == '\n')) --begin;
    message.erase(begin, (end == std::string::npos ? message.size() : end) - begin);
  }
  // Caret blocks: "LINE n: …" and the line under it.
  for (auto at = message.find("LINE "); at != std::string::npos; at = message.find("LINE ", at)) {
    std::size_t k = at + 5;
    while (k < message.size() && std::isdigit(static_cast<unsigned char>(message[k]))) ++k;
    // Only "LINE", digits and a colon at the start of a line make a caret block; "ONLINE 3:" or
    // "LINE x" stays, and the search resumes behind it.
    if (k == at + 5 || k >= message.size() || message[k] != ':' ||
        (at > 0 && message[at - 1] != '\n')) {
      at = k;
      continue;
    }
    auto caret = message.find('\n', at);
    // The caret line goes first: it lies after `at`, so erasing it leaves that position valid for
    // the second call.
    if (caret != std::string::npos) erase_line_containing(message, caret + 1);
    erase_line_containing(message, at);
    at = at > 0 ? at - 1 : 0;
  }
  for (auto at = message.find("See also "); at != std::string::npos;
       at = message.find("See also ")) {
    // Removes the phrase and the one word after it; the rest of the line stays.
    auto end = message.find_first_of(" \n", at + 9);
    auto begin = at;
    while (begin > 0 && message[begin - 1] == ' ') --begin;
    message.erase(begin, (end == std::string::npos ? message.size() : end) - begin);
  }
  message = map_internal_names(ns, std::move(message));
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

std::string column_name(const SessionNamespace& ns, std::string_view duckdb_name) {
  // DuckDB names the column of count(*) this way, while PostgreSQL clients expect "count".
  if (duckdb_name == "count_star()") return "count";
  return map_internal_names(ns, std::string(duckdb_name));
}

}  // namespace orvand::shim
