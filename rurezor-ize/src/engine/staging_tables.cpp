/*
 * Finds staging tables whose making process has ended and drops them. The process id is parsed out
 * of the table's name, so the parser here must stay in step with the code that builds those names.
 * `sweep_orphaned_staging_tables` wraps the removal and turns its result into log lines, so a
 * failed listing does not reach its caller.
 */
#include "engine/staging_tables.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors/logged_error.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"
#include "platform/process_ids.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::engine {
namespace {

using platform::process_id_of;
using platform::process_is_gone;

bool all_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// `text` split at every "_" into exactly `count` runs of digits; none
// otherwise.
std::optional<std::vector<std::string_view>> numbers_of(std::string_view text, std::size_t count) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto cut = text.find('_');
    fields.push_back(text.substr(0, cut));
    // An empty field fails the digit test, so "12__5" is refused, as is a leading or trailing "_".
    // The count test stops early on text with too many fields. The views returned point into the
    // caller's text.
    if (!all_digits(fields.back()) || fields.size() > count) return std::nullopt;
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  if (fields.size() != count) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<pid_t> staging_table_owner(std::string_view table) {
  if (table.starts_with(kMergeStagingPrefix)) {
    // The target's name comes first and may hold "_" and digits itself: the
    // three numbers are read from the end, and a separator must stay before them.
    std::string_view rest = table.substr(kMergeStagingPrefix.size());
    // For "my_t_2_77_123_0" the three steps back put `cut` on the "_" before 77. The tail
    // "77_123_0" is then parsed and 77 is the process id, whatever digits the target's name ends
    // in.
    std::size_t cut = rest.size();
    for (int k = 0; k < 3; ++k) {
      // With `cut` at 0, `cut - 1` would wrap round and make `rfind` search the whole text again.
      if (cut == 0) return std::nullopt;
      cut = rest.rfind('_', cut - 1);
      if (cut == std::string_view::npos) return std::nullopt;
    }
    auto numbers = numbers_of(rest.substr(cut + 1), 3);
    if (!numbers) return std::nullopt;
    return process_id_of((*numbers)[0]);
  }
  if (table.starts_with(kCopyStagingPrefix)) {
    auto numbers = numbers_of(table.substr(kCopyStagingPrefix.size()), 2);
    if (!numbers) return std::nullopt;
    return process_id_of((*numbers)[0]);
  }
  return std::nullopt;
}

Expected<std::vector<std::string>> remove_orphaned_staging_tables(Engine& engine,
                                                                  std::string_view database) {
  auto rows = engine.query_json(
      fmt::format("SELECT tablename FROM {}.pg_catalog.pg_tables WHERE schemaname = 'public'",
                  orvandb::names::quote_identifier(database)));
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<std::string> removed;
  for (const auto& row : *rows) {
    const auto it = row.find("tablename");
    if (it == row.end() || !it->is_string()) continue;
    const std::string name = it->get<std::string>();
    const auto owner = staging_table_owner(name);
    // A name that does not parse exactly is left alone, so a user's table is only at risk if it
    // has the full staging form and names a process that is gone.
    if (!owner || !process_is_gone(*owner)) continue;
    // A failed drop does not stop the loop; the table keeps its name and can be found by a later
    // sweep.
    if (engine.execute(
            fmt::format("DROP TABLE IF EXISTS {}", sql_util::public_table_name(database, name))))
      removed.push_back(name);
  }
  return removed;
}

void sweep_orphaned_staging_tables(Engine& engine, std::string_view database) {
  static const auto logger = platform::log::get("orvandb_mcp");
  auto removed = remove_orphaned_staging_tables(engine, database);
  if (!removed) {
    logger->warn("could not look for staging tables left by ended sessions database={} err={:?}",
                 database, errors::logged(removed.error()));
  } else if (!removed->empty()) {
    logger->info("removed staging tables left by ended sessions database={} tables=[{}]", database,
                 fmt::join(*removed, ", "));
  }
}

}  // namespace rurezor::engine
