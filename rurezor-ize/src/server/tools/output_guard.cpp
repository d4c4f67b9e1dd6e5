/*
 * Collects the paths of the session's own databases from the engine and the server's attachment
 * list, afresh on each call, and passes them to the shared path check that judges an output
 * destination.
 */
#include "server/tools/output_guard.hpp"

#include <filesystem>
#include <vector>

#include "paths/open_databases.hpp"

namespace rurezor::server {

std::vector<std::filesystem::path> own_database_files(const OrvanDbServer& server,
                                                      EngineView& engine) {
  // The primary path comes first, so the list is never empty; a persistent database and two
  // attached files make it four entries.
  std::vector<std::filesystem::path> own{engine.primary_path()};
  if (auto persistent = engine.persistent_path()) own.emplace_back(*persistent);
  for (auto& file : server.state()->attachments->files()) own.push_back(std::move(file));
  return own;
}

Result<void> refuse_open_database_output(const OrvanDbServer& server, EngineView& engine,
                                         std::string_view path, std::string_view label) {
  return paths::refuse_open_database(path, own_database_files(server, engine), label);
}

}  // namespace rurezor::server
