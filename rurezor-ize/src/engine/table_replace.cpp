/*
 * Replaces a table with the result of a query by filling a staging table, dropping the target and
 * renaming the staging table into its place, all inside one `with_transaction` call.
 */
#include "engine/table_replace.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "engine/staging_tables.hpp"
#include "engine/transactions.hpp"
#include "orvandb/names.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::engine {
namespace {

// The internal prefix keeps the staging table out of every listing; the
// process id in its name lets a later session tell whether its maker is gone.
std::string staging_name() {
  // The counter is atomic, so threads of one process that replace tables at once get different
  // names.
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}_{}", kCopyStagingPrefix, ::getpid(), counter++);
}

}  // namespace

Expected<void> replace_table_with_query(Engine& engine, std::string_view database,
                                        std::string_view table, std::string_view query,
                                        const ReplaceStepObserver& observe) {
  const std::string target = sql_util::public_table_name(database, table);
  const std::string staging = sql_util::public_table_name(database, staging_name());
  // The observer is optional and hears of a step only after its statement succeeded.
  const auto step = [&](ReplaceStep done, const std::string& sql) -> Expected<void> {
    if (auto ran = engine.execute(sql); !ran) return std::unexpected(std::move(ran).error());
    if (observe) observe(done);
    return {};
  };
  return engine.with_transaction([&](orvandb::Connection&) -> Expected<void> {
    // The query runs before the target is dropped, so it may read the very table it replaces.
    if (auto made = step(ReplaceStep::Create, fmt::format("CREATE TABLE {} AS {}", staging, query));
        !made)
      return made;
    if (auto dropped = step(ReplaceStep::Drop, fmt::format("DROP TABLE IF EXISTS {}", target));
        !dropped)
      return dropped;
    // The new name is given bare, because a rename stays within the table's schema; the staging
    // table was made in the target's database and public schema for that reason.
    return step(ReplaceStep::Rename, fmt::format("ALTER TABLE {} RENAME TO {}", staging,
                                                 orvandb::names::quote_identifier(table)));
  });
}

}  // namespace rurezor::engine
