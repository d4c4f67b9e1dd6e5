// The databases a session attached under aliases of the user's choosing. The
// registry belongs to the server, outlives every engine and re-attaches its
// entries on a new engine. Lock order: the engine slot first, then this.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/mcp_error.hpp"
#include "table_catalog/timestamps.hpp"

namespace rurezor::engine {
class Engine;
}

namespace rurezor::attach {

using engine::Engine;
using Json = nlohmann::ordered_json;
template <class T>
using Expected = std::expected<T, errors::McpError>;

struct Attachment {
  std::string alias;
  std::filesystem::path path;
  bool writable = false;
  table_catalog::TimePoint attached_at{};

  /// {"alias", "source", "kind", "writable", "attached_at"}.
  [[nodiscard]] Json to_json() const;
  bool operator==(const Attachment&) const = default;
};

/// What a caller asks to attach: the path has passed its check already.
struct AttachRequest {
  std::string alias;
  std::filesystem::path path;
  bool writable = false;
  bool create = false;
};

/// {"kind": "local_file", "path": text}; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] Json source_json(const std::filesystem::path& path);

class AttachRegistry {
 public:
  /// A copy of the entry of `alias` (ASCII case ignored).
  [[nodiscard]] std::optional<Attachment> get(std::string_view alias) const;
  /// Copies of every entry in registration order.
  [[nodiscard]] std::vector<Attachment> snapshot() const;
  /// Attaches every entry again on a new engine; an entry whose attach fails
  /// is dropped with a warning.
  [[nodiscard]] Expected<void> replay_all(Engine& engine);

 private:
  friend Expected<Attachment> attach_database(AttachRegistry&, Engine&, const AttachRequest&);
  friend Expected<bool> detach_database(AttachRegistry&, Engine&, std::string_view);
  mutable std::mutex mutex_;
  std::vector<Attachment> entries_;
};

/// The alias rules: not "local", 1 to 63 bytes of [A-Za-z_][A-Za-z0-9_]*.
[[nodiscard]] Expected<void> validate_alias(std::string_view alias);
/// None, "error" or blank: false; "create": true (after trimming blanks).
[[nodiscard]] Expected<bool> parse_on_missing(const std::optional<std::string>& value);

/// Creates the file when asked and missing, attaches it (read-only ones with
/// the engine's read-only mode), re-pins the search path, seeds a created
/// file's catalog and registers it.
[[nodiscard]] Expected<Attachment> attach_database(AttachRegistry& registry, Engine& engine,
                                                   const AttachRequest& request);
/// True when an entry was detached and removed; false, with no statement,
/// when none has the alias.
[[nodiscard]] Expected<bool> detach_database(AttachRegistry& registry, Engine& engine,
                                             std::string_view alias);

/// "SET schema_search_path = '<primary>'".
[[nodiscard]] Expected<void> repin_search_path(Engine& engine);
/// The re-pin with a persistent database, else "RESET schema_search_path".
[[nodiscard]] Expected<void> reset_search_path(Engine& engine);

}  // namespace rurezor::attach
