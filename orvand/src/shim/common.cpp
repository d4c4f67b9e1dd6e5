/*
 * Turns parsed statements and names into what the statement handlers work with: slices of the
 * source text, engine SQL, resolved targets, refusals and locks. A handler resolves a name to a
 * Target first, then passes that Target to the read-only check and the lock helpers, which let a
 * target without an attachment through. For the checks an empty result means "go on", while a
 * Refuse is meant to be returned to the client as it is.
 */
#include <orvandb/core/protocol/codes.hpp>

#include "shim/handlers.hpp"
#include "sql/rewrite.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::shim {

namespace sqlstate = orvandb::core::protocol::sqlstate;

bool Statement::starts_with(std::initializer_list<std::string_view> words) const {
  // Keeps the index below in range; a statement shorter than the words cannot match. Comparison is
  // exact, so callers must spell the words as `keywords` stores them.
  if (words.size() > keywords.size()) return false;
  std::size_t i = 0;
  for (auto w : words) {
    if (keywords[i++] != w) return false;
  }
  return true;
}

// Takes token positions, half-open, and returns the text as written between them, spacing
// included: for `COPY t FROM`, slice(0, 2) is `COPY t`. An end past the last token is cut back to
// it, and an empty or reversed range gives an empty view.
std::string_view Statement::slice(std::size_t from_token, std::size_t to_token) const {
  if (from_token >= tokens.size() || from_token >= to_token) return {};
  const std::size_t begin = tokens[from_token].begin;
  const std::size_t end = tokens[std::min(to_token, tokens.size()) - 1].end;
  return text.substr(begin, end - begin);
}

engine::Refuse refuse(std::string_view state, std::string message) {
  return engine::Refuse{std::string(state), std::move(message)};
}

engine::Run make_run(std::string sql, engine::StatementClass cls, std::string tag) {
  engine::Run run;
  run.sql = std::move(sql);
  run.cls = cls;
  run.tag = std::move(tag);
  return run;
}

engine::Outcome from_error(ShimError error) {
  if (auto* r = std::get_if<engine::Refuse>(&error)) return std::move(*r);
  return std::get<engine::Failed>(std::move(error));
}

std::variant<std::string, engine::Refuse> rewrite_for_engine(const SessionNamespace& ns,
                                                             std::string_view text) {
  auto tokens = sql::tokenize(text);
  if (!tokens) return refuse(tokens.error().sqlstate, tokens.error().message);
  return rewrite_for_engine(ns, text, *tokens);
}

// For callers that have tokenized already. The tokens must come from this very `text`, since they
// refer to it by offset.
std::variant<std::string, engine::Refuse> rewrite_for_engine(
    const SessionNamespace& ns, std::string_view text, const std::vector<sql::Token>& tokens) {
  auto out = sql::rewrite(text, tokens, ns);
  if (!out) return refuse(out.error().sqlstate, out.error().message);
  return std::move(*out);
}

// Two parts are read as schema and table, never as database and table; only three parts name a
// database. An unknown database gives nothing, whereas a null attachment inside a returned Target
// is no error and callers must allow for it.
std::optional<Target> resolve_target(const SessionNamespace& ns, const sql::QualifiedName& name) {
  const auto& p = name.parts;
  Target t;
  if (p.size() == 1) {
    t.attachment = ns.current();
    t.schema = ns.current_schema();
    t.table = p[0];
  } else if (p.size() == 2) {
    t.attachment = ns.current();
    t.schema = p[0];
    t.table = p[1];
  } else if (p.size() == 3) {
    t.attachment = ns.find(p[0]);
    if (t.attachment == nullptr) return std::nullopt;
    t.schema = p[1];
    t.table = p[2];
  } else {
    return std::nullopt;
  }
  return t;
}

std::optional<engine::Refuse> refuse_read_only(const Target& target, std::string_view verb) {
  if (target.attachment == nullptr || !target.attachment->read_only) return std::nullopt;
  return refuse(sqlstate::kReadOnlyTransaction, "cannot execute " + std::string(verb) +
                                                    " in a read-only database \"" +
                                                    target.attachment->alias + "\"");
}

// Null means that no serialising is needed. The name is compared in lower case, so
// `_TABLE_CATALOG` is caught too, and the returned pointer keeps the mutex alive while the caller
// holds it.
std::shared_ptr<std::timed_mutex> catalog_write_serial(const Target& target) {
  if (target.attachment == nullptr || target.attachment->entry == nullptr) return nullptr;
  if (sql::ascii_lower(target.table) != "_table_catalog") return nullptr;
  return target.attachment->entry->catalog_writes;
}

std::shared_ptr<std::timed_mutex> catalog_write_serial(const SessionNamespace& ns,
                                                       const sql::QualifiedName& name) {
  auto target = resolve_target(ns, name);
  return target ? catalog_write_serial(*target) : nullptr;
}

engine::Refuse catalog_write_busy(std::string_view table) {
  return refuse(sqlstate::kLockNotAvailable, "could not lock table \"" + std::string(table) +
                                                 "\": another statement is writing it");
}

// Returns a refusal, or nothing when the caller may go on, whether the lock was taken now or held
// before.
std::optional<engine::Refuse> take_creation_lock(SessionNamespace& ns, const Target& target,
                                                 engine::TxnMode mode,
                                                 std::vector<std::shared_ptr<void>>& hold) {
  if (target.attachment == nullptr) return std::nullopt;
  auto lock = ns.lock_table(target.attachment->entry, target.schema, target.table);
  if (!lock) return std::move(lock).error();
  if (!*lock) return std::nullopt;  // this transaction holds it already
  // In a block the change is uncommitted when the statement ends, so the lock passes to the
  // session's namespace. Otherwise it lives in `hold`, which the caller must keep until its work
  // is committed.
  if (mode == engine::TxnMode::Block) {
    ns.hold_until_transaction_end(std::move(*lock));
  } else {
    hold.push_back(std::move(*lock));
  }
  return std::nullopt;
}

}  // namespace orvand::shim
