#pragma once
// An Iceberg table's metadata file (format versions 1 and 2): its location,
// the current schema's columns with their field ids and types, and the
// snapshots with their manifest lists (or, in version 1, manifest paths).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvand::iceberg {

struct TableColumn {
  std::int64_t field_id = 0;
  std::string name;
  std::string engine_type;  // the DuckDB type the column is read as
  bool nested = false;      // a struct, list or map: given as its JSON text
};

struct TableSnapshot {
  std::int64_t id = 0;
  std::optional<std::string> manifest_list;
  std::vector<std::string> manifests;  // version 1 without a manifest list
};

struct TableMetadata {
  int format_version = 0;
  std::string location;
  std::vector<TableColumn> columns;
  std::vector<TableSnapshot> snapshots;
  std::optional<std::int64_t> current_snapshot_id;

  [[nodiscard]] const TableSnapshot* snapshot(std::int64_t id) const;
};

/// Parses the metadata file's text; an error names what is wrong with it.
[[nodiscard]] std::expected<TableMetadata, std::string> parse_table_metadata(std::string_view text);

/// The DuckDB type an Iceberg type (its JSON in the schema) is read as:
/// primitives as themselves, uuid as VARCHAR, fixed and binary as BLOB,
/// nested types as their text form.
[[nodiscard]] std::expected<std::string, std::string> engine_type_of(std::string_view iceberg_type);

}  // namespace orvand::iceberg
