#pragma once
// What the blocking and the asynchronous connection send alike before their
// first query: the create-mode statements, ATTACH and the search path; the
// text of a database path and of a named-pipe endpoint.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvandb/create_mode.hpp"
#include "orvandb/error.hpp"

namespace orvandb::database_setup {

/// A database path as SQL text: its bytes, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

/// The pipe path a named-pipe endpoint names: "qnl.pipe://host/name" as
/// \\host\pipe\name; a text in pipe form is taken as it is.
Result<std::string> pipe_path(std::string_view endpoint);

/// How a connection takes a failed create-mode statement.
enum class Tolerance : std::uint8_t {
  /// An "already exists" SQLSTATE of CREATE DATABASE IF NOT EXISTS is
  /// success, any other failure of it "Failed to create database"; a failed
  /// DROP before a re-create is ignored (the CREATE decides). The blocking
  /// connection's rule.
  AlreadyExistsAndDrop,
  /// Every failure is returned unchanged, and a failed DROP sends no CREATE.
  /// The asynchronous connection's rule.
  None,
};

struct Statement {
  enum class Role : std::uint8_t { Create, CreateIfNotExists, DropBeforeCreate, Attach };
  std::string sql;
  Role role;
};

/// The statements `mode` sends for `database`, in order.
std::vector<Statement> create_statements(const std::filesystem::path& database, CreateMode mode);
/// ATTACH of `database` under its file stem, then that alias first on the
/// search path.
std::vector<Statement> attach_statements(const std::filesystem::path& database);

/// A failed statement under `tolerance`: the error to stop with, or nothing
/// when the next statement is sent.
std::optional<Error> stop_on(const Statement& statement, Error error, Tolerance tolerance,
                             const std::filesystem::path& database);

}  // namespace orvandb::database_setup
