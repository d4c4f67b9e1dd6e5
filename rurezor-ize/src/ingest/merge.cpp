/*
 * Merges incoming rows into a table by loading them into a temporary table first. The caller's
 * `replace_load` fills that table, and a guard then drops it on each way out unless it has become
 * the target itself. If the target does not exist, the temporary table is renamed into its place.
 * Otherwise the two column lists are compared, and one transaction adds the missing columns,
 * deletes the target rows whose key arrives again and inserts the incoming ones. The comparison
 * must come before the transaction, which uses the column names and additions it gathers.
 */
#include "ingest/merge.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "engine/staging_tables.hpp"
#include "errors/logged_error.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"
#include "schema/type_names.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::ingest {

// Each merge in this process takes its own number from here, so two merges that read the same
// clock value still get different table names.
std::atomic<std::uint64_t> MERGE_TEMP_SEQ{0};

namespace {

using errors::ErrorCode;
using orvandb::names::quote_identifier;

auto logger() {
  return platform::log::get("ingest");
}

McpError invalid(std::string message) {
  return McpError::make(ErrorCode::InvalidArgument, std::move(message));
}

// Digits come out lowest first and are reversed at the end: 305 is gathered as "503". Zero needs
// its own answer, since the loop would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

unsigned __int128 nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge number; it becomes 0 instead.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// Names are compared byte for byte. The pointer leads into `columns`, so it holds only while that
// vector is alive and unchanged.
const engine::ColumnTriple* find_column(const std::vector<engine::ColumnTriple>& columns,
                                        std::string_view name) {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

Columns to_columns(const std::vector<engine::ColumnTriple>& triples) {
  Columns out;
  out.reserve(triples.size());
  for (const auto& t : triples) out.push_back({t.name, t.type, t.nullable});
  return out;
}

// The merge key's columns must be in both tables with one type, and a
// column both have must keep its type; `added` are the incoming columns the
// target lacks, `names` every incoming column quoted.
Expected<void> compare_merge_columns(const std::vector<std::string>& keys,
                                     const std::vector<engine::ColumnTriple>& target_columns,
                                     const std::vector<engine::ColumnTriple>& incoming,
                                     const std::string& table, Columns& added,
                                     std::vector<std::string>& names) {
  // Keys are checked before the other columns, so a key of the wrong type gets the message that
  // names it as a merge key. On a refusal `added` and `names` may be partly filled and must not be
  // used.
  for (const auto& k : keys) {
    const auto* in_target = find_column(target_columns, k);
    const auto* in_incoming = find_column(incoming, k);
    if (in_target == nullptr)
      return std::unexpected(
          invalid(fmt::format("merge_key column '{}' is not in target table '{}'", k, table)));
    if (in_incoming == nullptr)
      return std::unexpected(invalid(fmt::format(
          "merge_key column '{}' is not in incoming data (column missing from the file)", k)));
    if (!sql_types_equal(in_target->type, in_incoming->type))
      return std::unexpected(invalid(
          fmt::format("merge_key column '{}' type mismatch: target is {} but incoming is {}. Use "
                      "mode=replace or apply a schema override.",
                      k, in_target->type, in_incoming->type)));
  }
  for (const auto& c : incoming) {
    names.push_back(quote_identifier(c.name));
    const auto* same = find_column(target_columns, c.name);
    if (same == nullptr) {
      // Added as nullable whatever the incoming column says, because the rows already in the
      // target have no value for it.
      added.push_back({c.name, c.type, true});
    } else if (!sql_types_equal(same->type, c.type)) {
      return std::unexpected(invalid(fmt::format(
          "Column '{}' type mismatch: target is {} but incoming is {}. Use mode=replace or apply "
          "a schema override.",
          c.name, same->type, c.type)));
    }
  }
  return {};
}

// The rows of the target that the incoming rows replace, by the merge key.
std::string merge_predicate(const std::vector<std::string>& keys) {
  std::vector<std::string> terms;
  for (const auto& k : keys) terms.push_back(sql_util::merge_condition(k));
  std::string predicate;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) predicate += " AND ";
    predicate += terms[i];
  }
  return predicate;
}

}  // namespace

// The name is the staging prefix, the table's name reduced to ASCII letters, digits and
// underscores, then the process id, the time and the sequence number. Only the middle part is ever
// shortened.
std::string merge_temp_table_name(std::string_view table, std::uint64_t pid,
                                  unsigned __int128 nanos, std::uint64_t seq) {
  std::string name;
  for (std::size_t i = 0; i < table.size();) {
    const auto b = static_cast<unsigned char>(table[i]);
    const bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    name.push_back(alnum ? static_cast<char>(b) : '_');
    // One underscore per character, however many bytes it takes.
    std::size_t len = 1;
    // The lead byte tells how many bytes the character takes: 0xC3 shifted right by 5 is 6, so "é"
    // takes two and "café-1" becomes "caf__1". The step is capped at the bytes left, for a
    // character cut off at the end of the name.
    if (b >= 0xC0) len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    i += std::min(len, table.size() - i);
  }
  // The engine refuses names longer than 63 bytes: the table's part gives
  // way (at a character's start), the parts that make the name unique stay
  // whole, and the name still ends as a staging table's owner is read back.
  const std::string_view prefix = engine::kMergeStagingPrefix;
  constexpr std::size_t kMaxName = 63;
  const std::string unique = fmt::format("_{}_{}_{}", pid, u128_text(nanos), seq);
  const std::size_t used = prefix.size() + unique.size();
  // With 33 bytes used by the prefix and the unique part, a 50-byte name keeps 63 - 33 = 30. The
  // comparison guards the unsigned subtraction, which would wrap if those parts alone passed the
  // limit; the table's part is then dropped altogether.
  std::size_t keep = std::min(name.size(), used < kMaxName ? kMaxName - used : 0);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  name.resize(keep);
  return std::string(prefix) + name + unique;
}

// Equal text settles it at once; otherwise the parsed types are compared, so two spellings that
// parse to the same type match. A type that does not parse counts as equal, so a merge is refused
// only over a difference that can be shown.
bool sql_types_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto pa = schema::parse_sql_type(a);
  const auto pb = schema::parse_sql_type(b);
  if (!pa || !pb) return true;
  return *pa == *pb;
}

MergeTempTableGuard::~MergeTempTableGuard() {
  if (!armed_) return;
  try {
    // More exceptions in flight than `uncaught_at_start_` means that this scope is being unwound
    // by a new one. It affects only what is logged; the drop is tried either way.
    const bool panicking = std::uncaught_exceptions() > uncaught_at_start_;
    auto& conn = engine_.connection();
    // No command can be sent on a connection that has lost its place, so the table stays behind
    // and the log names it.
    if (conn.is_desynchronized()) {
      logger()->warn(
          "merge_via_temp_table: failed to drop temp table on guard exit tmp={} panicking={} "
          "error={}",
          tmp_, panicking, "the connection lost track of the server");
      return;
    }
    LoadRequest temp;
    temp.table = tmp_;
    temp.database = database_;
    auto dropped =
        conn.execute_command(fmt::format("DROP TABLE IF EXISTS {}", qualified_table_name(temp)));
    if (!dropped) {
      logger()->warn(
          "merge_via_temp_table: failed to drop temp table on guard exit tmp={} panicking={} "
          "error={}",
          tmp_, panicking, errors::logged(engine::to_mcp_error(std::move(dropped).error())));
    } else if (panicking) {
      logger()->info("merge_via_temp_table: dropped temp table during panic unwind tmp={}", tmp_);
    }
  } catch (...) {
    // Nothing may leave a destructor; the table is left behind.
  }
}

Expected<IngestResult> merge_via_temp_table(engine::Engine& engine, const LoadRequest& request,
                                            const ReplaceLoad& replace_load) {
  if (!request.merge_key)
    return std::unexpected(
        invalid("merge mode requires merge_key (a column name or list of column names)"));
  const auto& keys = *request.merge_key;
  bool empty_name = keys.empty();
  for (const auto& k : keys) empty_name = empty_name || k.empty();
  if (empty_name)
    return std::unexpected(invalid("merge_key must be a non-empty list of non-empty column names"));

  const std::uint64_t seq = MERGE_TEMP_SEQ.fetch_add(1);
  LoadRequest temp;
  temp.table = merge_temp_table_name(request.table, static_cast<std::uint64_t>(::getpid()),
                                     nanos_since_epoch(), seq);
  temp.mode = LoadMode::Replace;
  temp.schema = request.schema;
  temp.database = request.database;

  auto loaded = replace_load(temp);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  // Armed only after the load has succeeded; from here each early return drops the temporary
  // table.
  MergeTempTableGuard guard(engine, temp.table, temp.database);

  auto temp_exists = engine.table_exists_in(temp.database, temp.table);
  if (!temp_exists) return std::unexpected(std::move(temp_exists).error());
  if (!*temp_exists) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError,
        fmt::format("merge: temp table '{}' was not produced by the format-specific replace load "
                    "\u2014 this is a contract violation in the per-format ingest path",
                    temp.table)));
  }
  auto target_exists = engine.table_exists_in(request.database, request.table);
  if (!target_exists) return std::unexpected(std::move(target_exists).error());

  IngestResult result = std::move(*loaded);
  // The load reported on the temporary table, so its name is replaced by the one the caller asked
  // for.
  result.stats.table = request.table;
  const std::string target = qualified_table_name(request);
  const std::string temp_name = qualified_table_name(temp);

  if (!*target_exists) {
    auto renamed = engine.execute(
        fmt::format("ALTER TABLE {} RENAME TO {}", temp_name, quote_identifier(request.table)));
    if (!renamed) return std::unexpected(std::move(renamed).error());
    // After the rename the temporary name no longer stands for anything to drop. A failed rename
    // returns above with the guard still armed.
    guard.disarm();
    result.stats.schema_changed = true;
    return result;
  }

  // Both lists are read back from the engine, so the types compared are the ones the tables really
  // have, not the ones the load planned.
  auto target_columns = engine.table_columns_in(request.database, request.table);
  if (!target_columns) return std::unexpected(std::move(target_columns).error());
  auto incoming = engine.table_columns_in(temp.database, temp.table);
  if (!incoming) return std::unexpected(std::move(incoming).error());

  Columns added;
  std::vector<std::string> names;
  if (auto ok =
          compare_merge_columns(keys, *target_columns, *incoming, request.table, added, names);
      !ok)
    return std::unexpected(std::move(ok).error());
  const std::string predicate = merge_predicate(keys);
  const std::string column_list = sql_util::join(names);

  // The new columns, the delete and the insert succeed or fail together: a
  // failed insert must never cost the target the rows the delete removed.
  auto inserted = engine.with_transaction([&](orvandb::Connection&) -> Expected<std::uint64_t> {
    // The columns must exist before the INSERT names them.
    if (auto ok = engine.add_columns(request.database, request.table, added); !ok)
      return std::unexpected(std::move(ok).error());
    // With keys 1 and 2 in the target and 2 and 3 incoming, this removes 2 and the INSERT adds 2
    // and 3, leaving 1, 2 and 3. Incoming rows that share a key are all inserted.
    auto deleted = engine.execute(
        fmt::format("DELETE FROM {} t USING {} s WHERE {}", target, temp_name, predicate));
    if (!deleted) return std::unexpected(std::move(deleted).error());
    // The same list names both sides, so values are matched by column name and the two tables may
    // order their columns differently.
    return engine.execute(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", target, column_list,
                                      column_list, temp_name));
  });
  if (!inserted) return std::unexpected(std::move(inserted).error());

  // Read again after the transaction, so the answer lists the target's full columns, including
  // those the incoming data lacked.
  auto final_columns = engine.table_columns_in(request.database, request.table);
  if (!final_columns) return std::unexpected(std::move(final_columns).error());
  // Counts the rows inserted, those that replaced others included; the number deleted is not
  // reported.
  result.rows = *inserted;
  result.stats.rows = *inserted;
  result.stats.schema_changed = !added.empty();
  result.columns = to_columns(*final_columns);
  return result;
}

}  // namespace rurezor::ingest
