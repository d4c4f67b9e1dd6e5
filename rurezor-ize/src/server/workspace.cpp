#include "server/workspace.hpp"

#include "saved_queries/saved_queries.hpp"

namespace rurezor::server {

// Only the last extension goes: "sales.v2.db" gives "sales.v2". An empty path has an empty stem
// and gives "scratch".
std::string EngineView::primary_alias() const {
  auto stem = primary_path().stem().string();
  return stem.empty() ? std::string("scratch") : stem;
}

namespace {

errors::McpError unavailable(std::string_view what) {
  return errors::McpError::make(
      errors::ErrorCode::InternalError,
      std::string("The ") + std::string(what) + " is not available in this build.");
}

// Saved queries of a build without a workspace: none, and none can be saved.
class EmptyQueryStore final : public saved_queries::QueryStore {
 public:
  explicit EmptyQueryStore(bool needs_engine) : needs_engine_(needs_engine) {}
  [[nodiscard]] bool needs_engine() const override { return needs_engine_; }
  saved_queries::Expected<void> save(saved_queries::SavedQuery, engine::Engine*) override {
    return std::unexpected(unavailable("saved-query store"));
  }
  saved_queries::Expected<std::optional<saved_queries::SavedQuery>> get(std::string_view,
                                                                        engine::Engine*) override {
    // An unknown name is a success holding an empty optional, which callers can tell from a failed
    // look-up.
    return std::optional<saved_queries::SavedQuery>{};
  }
  saved_queries::Expected<std::vector<saved_queries::SavedQuery>> list(engine::Engine*) override {
    return std::vector<saved_queries::SavedQuery>{};
  }
  // Fails as `save` does, instead of answering false for a name that is not there.
  saved_queries::Expected<bool> remove(std::string_view, engine::Engine*) override {
    return std::unexpected(unavailable("saved-query store"));
  }

 private:
  bool needs_engine_;
};

// `attach` and `detach` are not overridden, so the base class refuses them.
class NoAttachments final : public Attachments {
 public:
  // With nothing to replay this succeeds, so it does not stop a caller that replays after an
  // engine start.
  Result<void> replay_all(EngineView&) override { return {}; }
  [[nodiscard]] std::optional<AttachmentView> get(std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace

Result<AttachmentView> Attachments::attach(engine::Engine&, const attach::AttachRequest&) {
  return std::unexpected(unavailable("attachment registry"));
}

Result<bool> Attachments::detach(engine::Engine&, std::string_view) {
  return std::unexpected(unavailable("attachment registry"));
}

WorkspaceServices placeholder_services(const std::optional<std::string>& persistent_db) {
  WorkspaceServices services;
  services.start_engine = [](std::optional<std::string>, engine::EngineLaunch,
                             engine::SessionAccess) -> Result<std::unique_ptr<EngineView>> {
    return std::unexpected(errors::McpError::make(
        errors::ErrorCode::InternalError, "The workspace engine is not available in this build."));
  };
  // Only the presence of a persistent path counts, not its value: it sets what `needs_engine`
  // reports, though the store ignores the engine it is passed.
  services.saved_queries = std::make_shared<EmptyQueryStore>(persistent_db.has_value());
  services.attachments = std::make_shared<NoAttachments>();
  // Empty lambdas, not unset functions, because calling an empty `std::function` throws
  // `std::bad_function_call`.
  services.daemon.heartbeat = [](std::uint16_t) {};
  services.daemon.report_engine_error = [] {};
  return services;
}

}  // namespace rurezor::server
