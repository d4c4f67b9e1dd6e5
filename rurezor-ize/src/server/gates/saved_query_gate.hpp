#pragma once

// The gate of the tools that save and delete queries.

#include <string_view>

#include "saved_queries/saved_queries.hpp"
#include "server/server.hpp"

namespace rurezor::server {

template <class Gate>
class GateCallContext;

/// What `save_query` and `delete_query` do: write to the session's
/// saved-query store, with the workspace engine when the store lives in the
/// persistent database and without one when it keeps its queries in memory.
class SavedQueryGate {
 public:
  /// The gate opens without the engine slot when the store has no need of it.
  static constexpr bool kWorksWithoutEngine = true;

  /// Whether the session's store needs the engine (the caller holds its slot).
  [[nodiscard]] static bool needs_engine(const OrvanDbServer& server);

  /// Refuses a name that is saved already.
  Result<void> save(saved_queries::SavedQuery query);
  /// Whether a query of that name existed and was removed.
  Result<bool> remove(std::string_view name);

 private:
  template <class Gate>
  friend class GateCallContext;
  static Result<SavedQueryGate> open(const OrvanDbServer& server, engine::Engine* engine) {
    return SavedQueryGate(*server.state()->saved_queries, engine);
  }
  SavedQueryGate(saved_queries::QueryStore& store, engine::Engine* engine)
      : store_(store), engine_(engine) {}

  saved_queries::QueryStore& store_;
  engine::Engine* engine_;
};

}  // namespace rurezor::server
