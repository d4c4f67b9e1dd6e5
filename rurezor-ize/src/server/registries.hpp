#pragma once

// The attachment registry and the saved-query store behind the server core's
// views of them. Tool bodies that attach, detach, save or delete reach the
// real objects, which the session state holds beside the views, through
// `attach_registry_of` and `query_store_of`.

#include <memory>
#include <optional>
#include <string>

#include "attach/attach_registry.hpp"
#include "saved_queries/saved_queries.hpp"
#include "server/server.hpp"

namespace rurezor::server {

class RegistryAttachments final : public Attachments {
 public:
  explicit RegistryAttachments(std::shared_ptr<attach::AttachRegistry> registry)
      : registry_(std::move(registry)) {}
  Result<void> replay_all(EngineView& engine) override;
  [[nodiscard]] std::optional<AttachmentView> get(std::string_view alias) const override;
  [[nodiscard]] std::vector<Json> snapshot_json() const override;

 private:
  std::shared_ptr<attach::AttachRegistry> registry_;
};

class SavedQueryStore final : public QueryStore {
 public:
  explicit SavedQueryStore(std::shared_ptr<saved_queries::QueryStore> store)
      : store_(std::move(store)) {}
  [[nodiscard]] bool needs_engine() const override { return store_->needs_engine(); }
  Result<std::optional<SavedQuery>> get(std::string_view name, EngineView* engine) override;
  Result<std::vector<SavedQuery>> list(EngineView* engine) override;
  Json to_json(const SavedQuery& query) const override;

 private:
  std::shared_ptr<saved_queries::QueryStore> store_;
};

/// The session's attachment registry; INTERNAL_ERROR in a build without one.
Result<attach::AttachRegistry*> attach_registry_of(const OrvanDbServer& server);
/// The session's saved-query store; INTERNAL_ERROR in a build without one.
Result<saved_queries::QueryStore*> query_store_of(const OrvanDbServer& server);

/// The server's record of a saved query and the store's, both ways.
SavedQuery to_server_query(const saved_queries::SavedQuery& query);
saved_queries::SavedQuery to_store_query(const SavedQuery& query);

}  // namespace rurezor::server
