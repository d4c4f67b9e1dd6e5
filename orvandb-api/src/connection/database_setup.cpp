/*
 * Builds the SQL that prepares a database for a connection and judges which of its failures
 * matter. Each statement carries a role set where it is built, and stop_on later chooses by that
 * role alone, so a new statement needs the role whose failure rule it should follow. Nothing here
 * talks to a server: the functions return text or a verdict, and sending the statements in order
 * is left to the caller.
 */
#include "database_setup.hpp"

#include <array>

#include <fmt/format.h>

#include "log.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/core/client/endpoint.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/names.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::database_setup {

namespace fs = std::filesystem;

namespace {

// SQLSTATEs meaning "the database, object, schema or table already exists".
namespace sqlstate = core::protocol::sqlstate;
constexpr std::array<std::string_view, 4> kAlreadyExists = {
    sqlstate::kDuplicateDatabase, sqlstate::kDuplicateObject, sqlstate::kDuplicateSchema,
    sqlstate::kDuplicateTable};

}  // namespace

std::string path_text(const fs::path& path) {
  return platform::utf8::lossy(path.native());
}

Result<std::string> pipe_path(std::string_view endpoint) {
  // The prefix match is exact and case-sensitive; text without it comes back unchanged, with no
  // check of its form.
  if (!endpoint.starts_with("qnl.pipe://")) return std::string(endpoint);
  auto parsed = core::Endpoint::parse(endpoint);
  if (!parsed) {
    return std::unexpected(
        Error::config(fmt::format("invalid named pipe endpoint: {}", parsed.error().display())));
  }
  const auto* pipe = parsed->as_pipe();
  if (!pipe) {
    return std::unexpected(Error::config(fmt::format("invalid named pipe endpoint: {}", endpoint)));
  }
  return core::endpoint::pipe_path(pipe->host, pipe->name);
}

std::vector<Statement> create_statements(const fs::path& database, CreateMode mode) {
  // The path is quoted as an identifier, so a double quote inside it is doubled: a"b.db becomes
  // "a""b.db".
  const std::string quoted = names::quote_identifier(path_text(database));
  using Role = Statement::Role;
  switch (mode) {
    case CreateMode::DoNotCreate:
      return {};
    case CreateMode::Create:
      return {{fmt::format("CREATE DATABASE {}", quoted), Role::Create}};
    case CreateMode::CreateIfNotExists:
      return {{fmt::format("CREATE DATABASE IF NOT EXISTS {}", quoted), Role::CreateIfNotExists}};
    // The two roles differ so that a failed drop can be passed over while a failed create still
    // stops the setup.
    case CreateMode::CreateAndReplace:
      return {{fmt::format("DROP DATABASE IF EXISTS {}", quoted), Role::DropBeforeCreate},
              {fmt::format("CREATE DATABASE {}", quoted), Role::Create}};
  }
  // Each case above returns, so only a mode value that none of them names gets here, and it yields
  // no statements.
  return {};
}

std::vector<Statement> attach_statements(const fs::path& database) {
  // Both statements use this one quoted alias; the second relies on the first having attached the
  // database under it.
  const std::string alias = names::quote_identifier(blocking_connection::attach_alias(database));
  const std::string path = names::quote_identifier(path_text(database));
  return {{fmt::format("ATTACH DATABASE {} AS {}", path, alias), Statement::Role::Attach},
          {fmt::format("SET search_path TO {}, public", alias), Statement::Role::Attach}};
}

std::optional<Error> stop_on(const Statement& statement, Error error, Tolerance tolerance,
                             const fs::path& database) {
  if (tolerance == Tolerance::None) return error;
  switch (statement.role) {
    case Statement::Role::DropBeforeCreate:
      library_log()->debug("drop-database-ignored error={:?}", error.display());
      return std::nullopt;
    case Statement::Role::CreateIfNotExists: {
      // An error may carry no SQLSTATE; it then matches no code in the list and is reported as a
      // failed creation.
      const auto state = error.sqlstate();
      for (auto code : kAlreadyExists) {
        if (state && *state == code) return std::nullopt;
      }
      return Error::internal(
          fmt::format("Failed to create database '{}': {}", path_text(database), error.display()));
    }
    case Statement::Role::Create:
    case Statement::Role::Attach:
      break;
  }
  return error;
}

}  // namespace orvandb::database_setup
