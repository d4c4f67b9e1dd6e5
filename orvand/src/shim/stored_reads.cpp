#include "shim/stored_reads.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/handles.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "shim/namespace/registry.hpp"
#include "shim/opened_reads.hpp"
#include "sql/edits.hpp"
#include "sql/names.hpp"
#include "sql/quote.hpp"
#include "sql/rewrite.hpp"
#include "sql/token.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::shim {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

// The files the statement in flight on one connection opened while it was
// bound.
struct StatementReads {
  SessionNamespace* ns = nullptr;  // outlives the statements it runs
  std::mutex mu;
  std::shared_ptr<OpenedReads> reads = std::make_shared<OpenedReads>();
};

// The statement in flight on each engine connection, by the connection's id
// (all a bind is told of the statement it binds).
std::mutex scopes_mu;
std::unordered_map<idx_t, std::weak_ptr<StatementReads>>& scopes() {
  static std::unordered_map<idx_t, std::weak_ptr<StatementReads>> m;
  return m;
}

idx_t connection_id(duckdb_client_context ctx) {
  return duckdb_client_context_get_connection_id(ctx);
}

std::shared_ptr<StatementReads> scope_of(duckdb_bind_info info) {
  engine::ClientContextOwner ctx;
  duckdb_scalar_function_get_client_context(info, ctx.out());
  if (!ctx) return nullptr;
  const idx_t id = connection_id(ctx.get());
  ctx.reset();
  std::lock_guard lock(scopes_mu);
  auto it = scopes().find(id);
  return it == scopes().end() ? nullptr : it->second.lock();
}

// The text of the bind's constant argument (nullopt: not a constant text).
std::optional<std::string> constant_argument(duckdb_bind_info info) {
  engine::ClientContextOwner ctx;
  duckdb_scalar_function_get_client_context(info, ctx.out());
  if (!ctx) return std::nullopt;
  const engine::ExpressionOwner e(duckdb_scalar_function_bind_get_argument(info, 0));
  std::optional<std::string> out;
  if (e && duckdb_expression_is_foldable(e.get())) {
    engine::ValueOwner v;
    const engine::ErrorDataOwner err(duckdb_expression_fold(ctx.get(), e.get(), v.out()));
    if (!err && v && !duckdb_is_null_value(v.get())) {
      char* text = duckdb_get_varchar(v.get());
      if (text != nullptr) {
        out = text;
        duckdb_free(text);
      }
    }
  }
  return out;
}

void* copy_text(void* p) {
  return new std::string(*static_cast<const std::string*>(p));
}
void delete_text(void* p) {
  delete static_cast<std::string*>(p);
}

// No session is known here to keep the refusal's state in: the engine's
// text is all the answer gets, and the text mapping reads its words.
constexpr const char* kNoStatement =
    "permission denied: a view or macro reads its files only within a statement of a session";

void bind_read_path(duckdb_bind_info info) {
  auto scope = scope_of(info);
  if (!scope || scope->ns == nullptr) {
    duckdb_scalar_function_bind_set_error(info, kNoStatement);
    return;
  }
  SessionNamespace& ns = *scope->ns;
  // The engine fails the bind with the text alone: the failure itself, its
  // state with it, is kept for the session to answer with.
  const auto fail = [&](ShimError failure) {
    const std::string text = std::visit([](const auto& f) { return f.message; }, failure);
    ns.failed_in_engine(std::move(failure));
    duckdb_scalar_function_bind_set_error(info, text.c_str());
  };
  auto value = constant_argument(info);
  if (!value) {
    fail(refuse(sqlstate::kInsufficientPrivilege, "permission denied: a file path must be a text"));
    return;
  }
  const auto files = ns.registry().unreachable_files(ns);
  std::lock_guard lock(scope->mu);
  auto name = open_for_engine(*scope->reads, *value, files);
  if (auto* r = std::get_if<engine::Refuse>(&name)) {
    fail(std::move(*r));
    return;
  }
  if (auto* e = std::get_if<engine::Failed>(&name)) {
    fail(std::move(*e));
    return;
  }
  duckdb_scalar_function_set_bind_data(info, new std::string(std::get<std::string>(name)),
                                       delete_text);
  duckdb_scalar_function_set_bind_data_copy(info, copy_text);
}

void read_path(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const auto* name = static_cast<const std::string*>(duckdb_scalar_function_get_bind_data(info));
  const idx_t n = duckdb_data_chunk_get_size(input);
  for (idx_t i = 0; i < n; ++i)
    duckdb_vector_assign_string_element_len(output, i, name->data(), name->size());
}

// The names the engine was given, each with the path it stands for, as the
// scope held them when the reading call was bound (before its columns).
using NameMap = std::unordered_map<std::string, std::string>;

void* copy_names(void* p) {
  return new NameMap(*static_cast<const NameMap*>(p));
}
void delete_names(void* p) {
  delete static_cast<NameMap*>(p);
}

void bind_user_path(duckdb_bind_info info) {
  auto names = std::make_unique<NameMap>();
  if (auto scope = scope_of(info)) {
    std::lock_guard lock(scope->mu);
    for (const auto& n : scope->reads->names) names->emplace(n.engine, n.user);
  }
  duckdb_scalar_function_set_bind_data(info, names.release(), delete_names);
  duckdb_scalar_function_set_bind_data_copy(info, copy_names);
}

void user_path(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const auto* names = static_cast<const NameMap*>(duckdb_scalar_function_get_bind_data(info));
  const idx_t n = duckdb_data_chunk_get_size(input);
  duckdb_vector in = duckdb_data_chunk_get_vector(input, 0);
  auto* values = static_cast<duckdb_string_t*>(duckdb_vector_get_data(in));
  const std::uint64_t* valid = duckdb_vector_get_validity(in);
  for (idx_t i = 0; i < n; ++i) {
    if (valid != nullptr && !duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(valid), i)) {
      duckdb_vector_ensure_validity_writable(output);
      duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), i);
      continue;
    }
    const std::string_view text(duckdb_string_t_data(&values[i]),
                                duckdb_string_t_length(values[i]));
    auto it = names->find(std::string(text));
    const std::string_view shown = it == names->end() ? text : std::string_view(it->second);
    duckdb_vector_assign_string_element_len(output, i, shown.data(), shown.size());
  }
}

bool register_text_function(duckdb_connection conn, std::string_view name,
                            duckdb_scalar_function_bind_t bind, duckdb_scalar_function_t fn) {
  const engine::ScalarFunctionOwner f(duckdb_create_scalar_function());
  duckdb_scalar_function_set_name(f.get(), std::string(name).c_str());
  const engine::LogicalTypeOwner text(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
  duckdb_scalar_function_add_parameter(f.get(), text.get());
  duckdb_scalar_function_set_return_type(f.get(), text.get());
  duckdb_scalar_function_set_bind(f.get(), bind);
  duckdb_scalar_function_set_function(f.get(), fn);
  return duckdb_register_scalar_function(conn, f.get()) == DuckDBSuccess;
}

bool is_table_reader(std::string_view lower) {
  return lower == "external" || lower == "iceberg_scan" || lower == "delta_scan";
}

engine::Refuse not_judged(std::string_view form) {
  return refuse(sqlstate::kFeatureNotSupported,
                "a view or macro cannot read files through " + std::string(form) +
                    ": name them in read_csv(), read_parquet(), read_json(), read_text() or "
                    "read_blob() with the path as a string literal");
}

// Whether a definition's text, as the engine keeps it, reads a file by a
// path of its own rather than through the read function.
bool reads_unjudged(std::string_view text) {
  auto tokens = sql::tokenize(text);
  if (!tokens) return true;  // not read as SQL here: not judged either
  Statement st{text, std::move(*tokens), {}};
  st.keywords = sql::leading_keywords(st.tokens, 6);
  const auto& t = st.tokens;
  std::vector<NamedCall> calls;
  std::vector<std::size_t> table_sites;
  std::vector<NamedFile> named;
  const std::vector<std::size_t> sites = read_sites(st, calls, &table_sites, &named);
  if (!table_sites.empty() || !named.empty()) return true;
  for (std::size_t k : sites) {
    const bool judged = k >= 2 && t[k - 1].is_punct('(') && t[k - 2].is_name() &&
                        t[k - 2].value == sql::kReadPathFunction;
    if (!judged) return true;
  }
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!t[i].is_name() || !t[i + 1].is_punct('(')) continue;
    const std::string lower = sql::ascii_lower(t[i].value);
    if (is_table_reader(lower)) return true;
    if (lower == "glob" && i + 2 < t.size() && t[i + 2].kind == TokenKind::String) return true;
  }
  return false;
}

// The lower-cased name tokens of `text` (nothing when it cannot be read).
std::set<std::string> names_in(std::string_view text) {
  std::set<std::string> out;
  auto tokens = sql::tokenize(text);
  if (!tokens) return out;
  for (const auto& tok : *tokens)
    if (tok.is_name()) out.insert(sql::ascii_lower(tok.value));
  return out;
}

// The views and macros of database `internal` that read unjudged, or reach
// one of the same file that does.
std::expected<std::set<std::string>, engine::Failed> scan_definitions(Registry& registry,
                                                                      const std::string& internal) {
  const std::string db = sql::quote_literal(internal);
  auto rows = registry.catalog_query(
      "SELECT view_name, sql FROM duckdb_views() WHERE database_name = " + db +
      " AND NOT internal UNION ALL SELECT function_name, macro_definition FROM "
      "duckdb_functions() WHERE database_name = " +
      db + " AND NOT internal AND function_type IN ('macro', 'table_macro')");
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> flagged;
  std::vector<std::pair<std::string, std::set<std::string>>> others;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    std::string name = sql::ascii_lower(row[0]);
    if (reads_unjudged(row[1])) {
      flagged.insert(std::move(name));
    } else {
      others.emplace_back(std::move(name), names_in(row[1]));
    }
  }
  // Those that reach a flagged one are flagged in turn.
  for (bool grew = !flagged.empty(); grew;) {
    grew = false;
    for (auto it = others.begin(); it != others.end();) {
      const bool reaches = std::any_of(it->second.begin(), it->second.end(),
                                       [&](const std::string& n) { return flagged.contains(n); });
      if (reaches) {
        flagged.insert(it->first);
        it = others.erase(it);
        grew = true;
      } else {
        ++it;
      }
    }
  }
  return flagged;
}

// The token of the name a CREATE VIEW/MACRO/FUNCTION statement defines.
std::optional<std::size_t> defined_name(const Statement& st) {
  const auto& t = st.tokens;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    if (!t[i].is_keyword("VIEW") && !t[i].is_keyword("MACRO") && !t[i].is_keyword("FUNCTION"))
      continue;
    std::size_t k = i + 1;
    if (k + 2 < t.size() && t[k].is_keyword("IF") && t[k + 1].is_keyword("NOT") &&
        t[k + 2].is_keyword("EXISTS"))
      k += 3;
    // The last part of a qualified name.
    while (k + 2 < t.size() && t[k + 1].is_punct('.')) k += 2;
    return k < t.size() ? std::optional<std::size_t>(k) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> install_stored_reads(duckdb_connection control) {
  if (!register_text_function(control, sql::kReadPathFunction, bind_read_path, read_path) ||
      !register_text_function(control, sql::kUserPathFunction, bind_user_path, user_path))
    return std::unexpected("cannot register the functions of stored reads");
  return {};
}

std::shared_ptr<void> begin_statement_reads(SessionNamespace& ns, duckdb_connection conn) {
  auto scope = std::make_shared<StatementReads>();
  scope->ns = &ns;
  (void)ns.take_failed_in_engine();  // an earlier statement's
  engine::ClientContextOwner ctx;
  duckdb_connection_get_client_context(conn, ctx.out());
  if (!ctx) return scope;  // no bind can find it: definitions' reads are refused
  const idx_t id = connection_id(ctx.get());
  ctx.reset();
  ns.remember_reads(scope->reads);
  std::lock_guard lock(scopes_mu);
  auto& m = scopes();
  std::erase_if(m, [](const auto& kv) { return kv.second.expired(); });
  m[id] = scope;
  return scope;
}

std::variant<std::monostate, std::string, engine::Refuse> judged_definition(const Statement& st) {
  const auto& t = st.tokens;
  std::vector<NamedCall> calls;
  std::vector<std::size_t> table_sites;
  std::vector<NamedFile> named;
  std::vector<std::size_t> sites = read_sites(st, calls, &table_sites, &named);
  if (!table_sites.empty()) return not_judged("FROM '<path>'");
  if (!named.empty()) return not_judged("a file name in FROM (\"" + named.front().path + "\")");
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!t[i].is_name() || !t[i + 1].is_punct('(')) continue;
    const std::string lower = sql::ascii_lower(t[i].value);
    if (is_table_reader(lower)) return not_judged(lower + "()");
    // glob() lists names only, but those of the files there are when it is
    // read: they are judged then too, and shown as the files' own.
    if (lower == "glob" && i + 2 < t.size() && t[i + 2].kind == TokenKind::String) {
      const std::size_t close = sql::matching_paren(t, i + 1);
      if (close >= t.size()) continue;
      sites.push_back(i + 2);
      calls.push_back({i, close, "file"});
    }
  }
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  if (sites.empty()) return std::monostate{};
  // Insertions only: each is kept, those at one place in the order made.
  sql::Edits edits;
  const std::string read_fn(sql::kReadPathFunction);
  for (std::size_t k : sites) {
    edits.replace(t[k].begin, t[k].begin, read_fn + "(");
    edits.replace(t[k].end, t[k].end, ")");
  }
  const std::string user_fn(sql::kUserPathFunction);
  for (const auto& call : calls) {
    const std::string column = sql::quote_identifier(call.column);
    const std::size_t at = t[call.name].begin, end = t[call.close].end;
    edits.replace(at, at,
                  "(SELECT * REPLACE (" + user_fn + "(" + column + ") AS " + column + ") FROM ");
    edits.replace(end, end, ")");
  }
  return edits.apply(st.text);
}

bool changes_definitions(const Statement& st) {
  const auto& k = st.keywords;
  if (stores_definition(st)) return true;
  if (k.size() < 2 || (k[0] != "DROP" && k[0] != "ALTER")) return false;
  return k[1] == "VIEW" || k[1] == "MACRO" || k[1] == "FUNCTION" || k[1] == "SCHEMA";
}

void definitions_changed(SessionNamespace& ns) {
  for (const auto& a : ns.attachments()) {
    // A file without such definitions gains none: everything made here
    // reads through the read function.
    std::lock_guard lock(a.entry->unjudged->mu);
    if (!a.entry->unjudged->names.empty()) a.entry->unjudged->scanned = false;
  }
}

std::optional<engine::Refuse> refuse_unjudged_definitions(SessionNamespace& ns,
                                                          const Statement& st) {
  if (!st.keywords.empty() && st.keywords[0] == "DROP") return std::nullopt;  // binds nothing
  std::set<std::string> unjudged;
  for (const auto& a : ns.attachments()) {
    auto& u = *a.entry->unjudged;
    std::lock_guard lock(u.mu);
    if (!u.scanned) {
      auto found = scan_definitions(ns.registry(), a.entry->internal);
      if (!found) {
        return refuse(
            sqlstate::kInternalError,
            "could not look through the views and macros of database \"" + a.alias + "\"");
      }
      u.names = std::move(*found);
      u.scanned = true;
    }
    unjudged.insert(u.names.begin(), u.names.end());
  }
  if (unjudged.empty()) return std::nullopt;
  const auto defined = stores_definition(st) ? defined_name(st) : std::nullopt;
  for (std::size_t i = 0; i < st.tokens.size(); ++i) {
    const auto& tok = st.tokens[i];
    if (!tok.is_name() || (defined && *defined == i)) continue;
    const std::string lower = sql::ascii_lower(tok.value);
    if (!unjudged.contains(lower)) continue;
    return refuse(sqlstate::kInsufficientPrivilege,
                  "permission denied for \"" + tok.value +
                      "\": it is a view or macro of an attached file that reads files by paths "
                      "of its own, which are not checked; make it again (CREATE OR REPLACE) to "
                      "read them");
  }
  return std::nullopt;
}

}  // namespace orvand::shim
