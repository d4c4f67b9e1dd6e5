#pragma once
// What the wire server needs from the statement shim: splitting, the
// per-session namespace, dispatching one statement and scrubbing texts.
// The server talks to it only through these interfaces.

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/outcome.hpp"

namespace orvand::server {

class SessionScope {
 public:
  virtual ~SessionScope() = default;
  virtual engine::Outcome dispatch(duckdb_connection conn, std::string_view statement,
                                   engine::TxnMode mode) = 0;
  /// Internal names in an error text → this session's aliases.
  [[nodiscard]] virtual std::string scrub(std::string message) const = 0;
  /// The failure the shim met inside the engine's work for the statement
  /// whose engine error is being answered (the engine tells only its text),
  /// taken once; nothing when the engine's error is its own.
  [[nodiscard]] virtual std::optional<engine::ShimError> take_failed_in_engine() {
    return std::nullopt;
  }
  [[nodiscard]] virtual std::string column_name(std::string_view engine_name) const = 0;
  virtual void on_transaction_end() = 0;
  /// Called before every ReadyForQuery: what the statements since the last
  /// one changed is settled before the client hears of it.
  virtual void settled() {}
  /// Whether every statement runs read-only (SET default_transaction_read_only).
  [[nodiscard]] virtual bool read_only() const { return false; }
  /// The statement that makes a transaction refuse any later change to a
  /// database; run before each statement of a read-only session.
  [[nodiscard]] virtual std::string pin_statement() const { return {}; }
  /// How long one statement may run (SET statement_timeout), in
  /// milliseconds; 0: no limit.
  [[nodiscard]] virtual std::uint32_t statement_timeout_ms() const { return 0; }
};

class StatementRouter {
 public:
  virtual ~StatementRouter() = default;
  [[nodiscard]] virtual std::variant<std::vector<std::string>, engine::Refuse> split(
      std::string_view text) const = 0;
  [[nodiscard]] virtual engine::Refuse several_statements(std::size_t count) const = 0;
  [[nodiscard]] virtual bool handled_by_shim(std::string_view statement) const = 0;
  /// `client_fd` is the session's socket (it tells whose process it serves).
  virtual std::expected<std::unique_ptr<SessionScope>, std::string> open_session(
      duckdb_connection conn, std::uint64_t id, int client_fd) = 0;
};

}  // namespace orvand::server
