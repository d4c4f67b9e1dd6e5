/*
 * Passes saves and removals to the session's query store along with the engine pointer, which
 * matters only when the store needs an engine.
 */
#include "server/gates/saved_query_gate.hpp"

namespace rurezor::server {

bool SavedQueryGate::needs_engine(const OrvanDbServer& server) {
  return server.state()->saved_queries->needs_engine();
}

Result<void> SavedQueryGate::save(saved_queries::SavedQuery query) {
  return store_.save(std::move(query), engine_);
}

Result<bool> SavedQueryGate::remove(std::string_view name) {
  return store_.remove(name, engine_);
}

}  // namespace rurezor::server
