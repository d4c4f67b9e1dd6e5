// CREATE DATABASE, DROP DATABASE, ATTACH DATABASE and DETACH DATABASE.

#include <orvandb/core/protocol/codes.hpp>

#include "shim/handlers.hpp"
#include "sql/rewrite.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

// A path operand: "…" or '…'.
const sql::Token* path_at(const Statement& st, std::size_t i) {
  if (i >= st.tokens.size()) return nullptr;
  const auto& t = st.tokens[i];
  if (t.kind == TokenKind::QuotedIdentifier) return &t;
  if (t.kind == TokenKind::String && !t.value.empty() && st.text[t.begin] == '\'') return &t;
  return nullptr;
}

bool words_at(const Statement& st, std::size_t i, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (i >= st.tokens.size() || !st.tokens[i].is_keyword(w)) return false;
    ++i;
  }
  return true;
}

engine::Refuse not_permitted(std::string_view what) {
  return refuse(sqlstate::kInsufficientPrivilege, std::string(what) + " is not permitted");
}

engine::Refuse syntax(std::string_view near) {
  return refuse(sqlstate::kSyntaxError, "syntax error at or near \"" + std::string(near) + "\"");
}

engine::Refuse syntax_end() {
  return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
}

}  // namespace

engine::Outcome handle_create_database(SessionNamespace& ns, const Statement& st) {
  std::size_t i = 2;
  const bool if_not_exists = words_at(st, i, {"IF", "NOT", "EXISTS"});
  if (if_not_exists) i += 3;
  const sql::Token* path = path_at(st, i);
  if (path == nullptr) return i < st.tokens.size() ? syntax(st.tokens[i].value) : syntax_end();
  if (i + 1 != st.tokens.size()) return syntax(st.tokens[i + 1].value);
  auto r = ns.registry().create_database(path->value, if_not_exists, ns);
  if (!r) return from_error(std::move(r).error());
  return engine::Reply{"CREATE DATABASE"};
}

engine::Outcome handle_drop_database(SessionNamespace& ns, const Statement& st) {
  std::size_t i = 2;
  const bool if_exists = words_at(st, i, {"IF", "EXISTS"});
  if (if_exists) i += 2;
  const sql::Token* path = path_at(st, i);
  if (path == nullptr) return i < st.tokens.size() ? syntax(st.tokens[i].value) : syntax_end();
  if (i + 1 != st.tokens.size()) return syntax(st.tokens[i + 1].value);
  auto r = ns.registry().drop_database(path->value, if_exists, ns);
  if (!r) return from_error(std::move(r).error());
  return engine::Reply{"DROP DATABASE"};
}

// ATTACH [DATABASE] «P» AS «A» [(READ_ONLY)]
engine::Outcome handle_attach(SessionNamespace& ns, const Statement& st) {
  std::size_t i = 1;
  if (words_at(st, i, {"DATABASE"})) ++i;
  const sql::Token* path = path_at(st, i);
  if (path == nullptr || !words_at(st, i + 1, {"AS"}) || i + 2 >= st.tokens.size() ||
      !st.tokens[i + 2].is_name()) {
    return not_permitted("ATTACH");
  }
  const std::string alias = st.tokens[i + 2].value;
  std::size_t k = i + 3;
  AccessMode mode = AccessMode::ReadWrite;
  if (k < st.tokens.size()) {
    const auto& t = st.tokens;
    const bool ro = t[k].is_punct('(') && k + 1 < t.size() && t[k + 1].is_keyword("READ_ONLY") &&
                    ((k + 2 < t.size() && t[k + 2].is_punct(')') && k + 3 == t.size()) ||
                     (k + 3 < t.size() && t[k + 2].is_keyword("TRUE") && t[k + 3].is_punct(')') &&
                      k + 4 == t.size()));
    if (!ro) return not_permitted("ATTACH");
    mode = AccessMode::ReadOnly;
  }
  if (sql::istarts_with(alias, sql::kInternalPrefix)) {
    return refuse(sqlstate::kInvalidCatalogName, "database \"" + alias + "\" does not exist");
  }
  auto r = ns.attach(path->value, alias, mode);
  if (!r) return from_error(std::move(r).error());
  return engine::Reply{"ATTACH DATABASE"};
}

// DETACH [DATABASE] [IF EXISTS] «A»
engine::Outcome handle_detach(SessionNamespace& ns, const Statement& st) {
  std::size_t i = 1;
  if (words_at(st, i, {"DATABASE"})) ++i;
  const bool if_exists = words_at(st, i, {"IF", "EXISTS"});
  if (if_exists) i += 2;
  if (i >= st.tokens.size() || !st.tokens[i].is_name() || i + 1 != st.tokens.size()) {
    return not_permitted("DETACH");
  }
  const std::string& alias = st.tokens[i].value;
  if (if_exists && ns.find(alias) == nullptr) return engine::Reply{"DETACH DATABASE"};
  auto r = ns.detach(alias);
  if (!r) return from_error(std::move(r).error());
  return engine::Reply{"DETACH DATABASE"};
}

}  // namespace orvand::shim
