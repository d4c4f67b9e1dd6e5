#pragma once
// The records of a snapshot's manifest list and of its manifests, as the
// reader needs them: which manifests there are, and which data and delete
// files are live in each.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvand::iceberg {

enum class FileContent : std::uint8_t { Data = 0, PositionDeletes = 1, EqualityDeletes = 2 };

/// One record of a manifest list.
struct ManifestRef {
  std::string path;
  FileContent content = FileContent::Data;  // Data or PositionDeletes (any deletes)
};

/// One live entry of a manifest (entries marked DELETED are none).
struct ManifestEntry {
  FileContent content = FileContent::Data;
  std::string file_path;
  std::string file_format;
  std::int64_t record_count = 0;
};

[[nodiscard]] std::expected<ManifestRef, std::string> manifest_ref_of(const nlohmann::json& rec);

/// The entry, or nothing when it is marked DELETED.
[[nodiscard]] std::expected<std::optional<ManifestEntry>, std::string> manifest_entry_of(
    const nlohmann::json& rec);

}  // namespace orvand::iceberg
