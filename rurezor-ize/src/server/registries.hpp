#pragma once

// The session's attachments over the attachment registry: the one owner of
// the databases the assistant attached. The tools attach and detach through
// it (server/gates), the server core reads it as `Attachments`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attach/attach_registry.hpp"
#include "server/server.hpp"

namespace rurezor::server {

class RegistryAttachments final : public Attachments {
 public:
  Result<void> replay_all(EngineView& engine) override;
  [[nodiscard]] std::optional<AttachmentView> get(std::string_view alias) const override;
  [[nodiscard]] std::vector<Json> snapshot_json() const override;
  [[nodiscard]] std::vector<std::filesystem::path> files() const override;
  Result<AttachmentView> attach(engine::Engine& engine,
                                const attach::AttachRequest& request) override;
  Result<bool> detach(engine::Engine& engine, std::string_view alias) override;

 private:
  attach::AttachRegistry registry_;
};

}  // namespace rurezor::server
