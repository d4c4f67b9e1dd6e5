#include "server/registries.hpp"

namespace rurezor::server {

namespace {

errors::McpError unavailable(std::string_view what) {
  return errors::McpError::make(
      errors::ErrorCode::InternalError,
      std::string("The ") + std::string(what) + " is not available in this build.");
}

engine::Engine* workspace_or_null(EngineView* engine) {
  return engine != nullptr ? engine->workspace() : nullptr;
}

}  // namespace

Result<void> RegistryAttachments::replay_all(EngineView& engine) {
  auto* ws = engine.workspace();
  if (ws == nullptr) return {};
  return registry_->replay_all(*ws);
}

std::optional<AttachmentView> RegistryAttachments::get(std::string_view alias) const {
  auto found = registry_->get(alias);
  if (!found) return std::nullopt;
  return AttachmentView{found->alias, found->writable, found->path};
}

std::vector<Json> RegistryAttachments::snapshot_json() const {
  std::vector<Json> out;
  for (const auto& a : registry_->snapshot()) out.push_back(a.to_json());
  return out;
}

SavedQuery to_server_query(const saved_queries::SavedQuery& q) {
  return {q.name, q.sql, q.description,
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(q.created_at)};
}

saved_queries::SavedQuery to_store_query(const SavedQuery& q) {
  return {q.name, q.sql, q.description,
          std::chrono::time_point_cast<std::chrono::nanoseconds>(q.created_at)};
}

Result<std::optional<SavedQuery>> SavedQueryStore::get(std::string_view name, EngineView* engine) {
  auto found = store_->get(name, workspace_or_null(engine));
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::nullopt;
  return std::optional<SavedQuery>(to_server_query(**found));
}

Result<std::vector<SavedQuery>> SavedQueryStore::list(EngineView* engine) {
  auto all = store_->list(workspace_or_null(engine));
  if (!all) return std::unexpected(std::move(all).error());
  std::vector<SavedQuery> out;
  for (const auto& q : *all) out.push_back(to_server_query(q));
  return out;
}

Json SavedQueryStore::to_json(const SavedQuery& query) const {
  return to_store_query(query).to_json();
}

Result<attach::AttachRegistry*> attach_registry_of(const OrvanDbServer& server) {
  auto* registry = server.state()->attach_registry.get();
  if (registry == nullptr) return std::unexpected(unavailable("attachment registry"));
  return registry;
}

Result<saved_queries::QueryStore*> query_store_of(const OrvanDbServer& server) {
  auto* store = server.state()->query_store.get();
  if (store == nullptr) return std::unexpected(unavailable("saved-query store"));
  return store;
}

}  // namespace rurezor::server
