#pragma once

// The gate of the tools that read the tables of a database and write their
// catalog rows.

#include <optional>
#include <string>
#include <string_view>

#include "engine/read_only_scope.hpp"
#include "server/server.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::server {

template <class Gate>
class GateCallContext;

/// What `describe` and `set_table_metadata` do with the workspace engine:
/// describe one table or every table of a database, and set the prose
/// fields of a table's catalog row.
class CatalogGate {
 public:
  /// Until released, the statements run read-only in the engine.
  [[nodiscard]] engine::ReadOnlyScope read_only();
  /// The columns and row count of `table` of `database` (none: the primary).
  Result<Json> describe_table(const std::optional<std::string>& database, std::string_view table);
  /// Every user table of `database` (none: the primary), described.
  Result<Json> list_tables(const std::optional<std::string>& database);
  Result<table_catalog::CatalogEntry> set_table_metadata(
      std::string_view table, const table_catalog::TableMetadataUpdate& update,
      std::optional<std::string_view> database);

 private:
  template <class Gate>
  friend class GateCallContext;
  static Result<CatalogGate> open(const OrvanDbServer&, engine::Engine* engine) {
    return CatalogGate(*engine);
  }
  explicit CatalogGate(engine::Engine& engine) : engine_(engine) {}

  engine::Engine& engine_;
};

}  // namespace rurezor::server
