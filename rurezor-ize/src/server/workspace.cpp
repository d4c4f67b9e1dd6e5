#include "server/workspace.hpp"

namespace rurezor::server {

std::string EngineView::primary_alias() const {
  auto stem = primary_path().stem().string();
  return stem.empty() ? std::string("scratch") : stem;
}

namespace {

// Saved queries of a build without a workspace: none, and none can be saved.
class EmptyQueryStore final : public QueryStore {
 public:
  explicit EmptyQueryStore(bool needs_engine) : needs_engine_(needs_engine) {}
  [[nodiscard]] bool needs_engine() const override { return needs_engine_; }
  Result<std::optional<SavedQuery>> get(std::string_view, EngineView*) override {
    return std::optional<SavedQuery>{};
  }
  Result<std::vector<SavedQuery>> list(EngineView*) override { return std::vector<SavedQuery>{}; }
  Json to_json(const SavedQuery& query) const override {
    Json out = Json::object();
    out["name"] = query.name;
    out["sql"] = query.sql;
    out["description"] = query.description ? Json(*query.description) : Json(nullptr);
    out["created_at"] = nullptr;
    return out;
  }

 private:
  bool needs_engine_;
};

class NoAttachments final : public Attachments {
 public:
  Result<void> replay_all(EngineView&) override { return {}; }
  [[nodiscard]] std::optional<AttachmentView> get(std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace

WorkspaceServices placeholder_services(const std::optional<std::string>& persistent_db) {
  WorkspaceServices services;
  services.start_engine = [](std::optional<std::string>, bool,
                             bool) -> Result<std::unique_ptr<EngineView>> {
    return std::unexpected(errors::McpError::make(
        errors::ErrorCode::InternalError, "The workspace engine is not available in this build."));
  };
  services.saved_queries = std::make_shared<EmptyQueryStore>(persistent_db.has_value());
  services.attachments = std::make_shared<NoAttachments>();
  services.daemon.heartbeat = [](std::uint16_t) {};
  services.daemon.report_engine_error = [] {};
  return services;
}

}  // namespace rurezor::server
