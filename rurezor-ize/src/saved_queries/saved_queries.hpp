// Named read-only queries the assistant keeps for later: in the persistent
// database (`WorkspaceStore`) or, for an ephemeral-only session, in memory
// (`SessionStore`). The store is chosen once and outlives every engine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "table_catalog/timestamps.hpp"

namespace rurezor::saved_queries {

using engine::Engine;
using engine::Expected;
using engine::Json;

inline constexpr std::string_view kTable = "_orvandb_saved_queries";

struct SavedQuery {
  std::string name;
  std::string sql;
  std::optional<std::string> description;
  table_catalog::TimePoint created_at{};

  [[nodiscard]] static Expected<SavedQuery> from_row(const Json& row);
  /// {"name", "sql", "description", "created_at"}.
  [[nodiscard]] Json to_json() const;
  bool operator==(const SavedQuery&) const = default;
};

class QueryStore {
 public:
  virtual ~QueryStore() = default;
  /// Whether the operations need the engine handle (the caller holds its slot).
  [[nodiscard]] virtual bool needs_engine() const = 0;
  /// Refuses a name that is saved already; nothing is ever overwritten.
  virtual Expected<void> save(SavedQuery query, Engine* engine) = 0;
  virtual Expected<std::optional<SavedQuery>> get(std::string_view name, Engine* engine) = 0;
  /// Every saved query, ordered by name.
  virtual Expected<std::vector<SavedQuery>> list(Engine* engine) = 0;
  /// Whether a query of that name existed and was removed.
  virtual Expected<bool> remove(std::string_view name, Engine* engine) = 0;
};

class WorkspaceStore final : public QueryStore {
 public:
  [[nodiscard]] bool needs_engine() const override { return true; }
  Expected<void> save(SavedQuery query, Engine* engine) override;
  Expected<std::optional<SavedQuery>> get(std::string_view name, Engine* engine) override;
  Expected<std::vector<SavedQuery>> list(Engine* engine) override;
  Expected<bool> remove(std::string_view name, Engine* engine) override;
  /// Creates the table once per store.
  Expected<void> ensure_table(Engine& engine);
  /// Whether the table is there to be read: a read-only session creates
  /// none (nor the persistent database), and reads nothing where it is not.
  Expected<bool> table_to_read(Engine& engine);

 private:
  std::mutex mutex_;
  bool table_ensured_ = false;
};

class SessionStore final : public QueryStore {
 public:
  [[nodiscard]] bool needs_engine() const override { return false; }
  Expected<void> save(SavedQuery query, Engine* engine) override;
  Expected<std::optional<SavedQuery>> get(std::string_view name, Engine* engine) override;
  Expected<std::vector<SavedQuery>> list(Engine* engine) override;
  Expected<bool> remove(std::string_view name, Engine* engine) override;

 private:
  std::mutex mutex_;
  std::map<std::string, SavedQuery, std::less<>> queries_;
};

/// A `WorkspaceStore` with a persistent database, else a `SessionStore`.
[[nodiscard]] std::shared_ptr<QueryStore> new_store(bool persistent_configured);

}  // namespace rurezor::saved_queries
