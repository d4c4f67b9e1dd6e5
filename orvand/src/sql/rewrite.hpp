#pragma once
// Name and type rewriting of one statement, on tokens. The connection's view
// of databases comes in through NameContext, so this stays free of DuckDB.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/external.hpp"
#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

/// Names every internal object begins with; clients may not spell them.
inline constexpr std::string_view kInternalPrefix = "__orvan_";
/// The functions a stored view or macro reads its files through, put in by
/// the shim when the definition is made (never resolved as names): the
/// first opens and judges a path for the statement that reads it, the
/// second shows the opened file under the path the definition wrote.
inline constexpr std::string_view kReadPathFunction = "__orvan_read_path";
inline constexpr std::string_view kUserPathFunction = "__orvan_user_path";
/// Where the per-database catalog table macros live.
inline constexpr std::string_view kCatalogMacroSchema = "__orvan_sys.pg";

class NameContext {
 public:
  virtual ~NameContext() = default;
  /// The internal database name behind an alias of this connection (exact
  /// match first, then ASCII case-insensitive), or nothing.
  [[nodiscard]] virtual std::optional<std::string> internal_name(std::string_view alias) const = 0;
  /// The internal name of the database unqualified names resolve to.
  [[nodiscard]] virtual std::string current_internal() const = 0;
  /// What current_database() answers.
  [[nodiscard]] virtual std::string current_alias() const = 0;
  /// The table expression that stands for external(…) over Parquet or
  /// Iceberg files, which only the engine side can read. Without one the
  /// call is refused.
  [[nodiscard]] virtual std::expected<std::string, SqlError> external_source(
      const ExternalCall& call) const;
  /// The table expression that serves catalog table `table` (pg_tables …)
  /// of the database named `internal_db`: by default its macro.
  [[nodiscard]] virtual std::string catalog_table(std::string_view table,
                                                  std::string_view internal_db) const;
};

/// True for the catalog tables served per database.
bool is_served_catalog_table(std::string_view lower_name);

/// Rewrites `text` (tokenized as `tokens`): database aliases in names of three
/// or more parts, catalog tables, type names, current_database(). Refuses
/// internal names and introspection of the engine itself.
std::expected<std::string, SqlError> rewrite(std::string_view text,
                                             const std::vector<Token>& tokens,
                                             const NameContext& ctx);

}  // namespace orvand::sql
