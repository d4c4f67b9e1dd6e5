/*
 * Adapts the attachment registry to the views, JSON and paths the server asks for. Attaching and
 * detaching hand the shared registry and the caller's engine to the attach functions, while the
 * listings are rebuilt from a registry snapshot on each call, so nothing is cached here.
 */
#include "server/registries.hpp"

namespace rurezor::server {

namespace {

AttachmentView view_of(const attach::Attachment& a) {
  return AttachmentView{a.alias, a.writable, a.path};
}

}  // namespace

// An engine without a workspace counts as success and leaves the registry untouched, so callers
// get an error only from the replay itself.
Result<void> RegistryAttachments::replay_all(EngineView& engine) {
  auto* ws = engine.workspace();
  if (ws == nullptr) return {};
  return registry_.replay_all(*ws);
}

std::optional<AttachmentView> RegistryAttachments::get(std::string_view alias) const {
  auto found = registry_.get(alias);
  if (!found) return std::nullopt;
  return view_of(*found);
}

std::vector<Json> RegistryAttachments::snapshot_json() const {
  std::vector<Json> out;
  for (const auto& a : registry_.snapshot()) out.push_back(a.to_json());
  return out;
}

std::vector<std::filesystem::path> RegistryAttachments::files() const {
  std::vector<std::filesystem::path> out;
  for (const auto& a : registry_.snapshot()) out.push_back(a.path);
  return out;
}

Result<AttachmentView> RegistryAttachments::attach(engine::Engine& engine,
                                                   const attach::AttachRequest& request) {
  auto attached = attach::attach_database(registry_, engine, request);
  if (!attached) return std::unexpected(std::move(attached).error());
  return view_of(*attached);
}

Result<bool> RegistryAttachments::detach(engine::Engine& engine, std::string_view alias) {
  return attach::detach_database(registry_, engine, alias);
}

}  // namespace rurezor::server
