#pragma once
// A throw-away PostgreSQL 15 server for tests and benchmarks: initdb in a
// temporary folder owned by the `postgres` user, a free loopback port, and one
// login role per authentication method. The destructor stops the server
// (immediate mode) and removes the folder. Start one per test binary.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "orvandb/core/client/config.hpp"

namespace orvandb::test {

enum class AuthMethod { Trust, Password, Md5, Scram };

class TestPostgres {
 public:
  /// Starts a server; the error text says what failed (missing binaries,
  /// initdb, start-up).
  static std::expected<std::unique_ptr<TestPostgres>, std::string> start();
  ~TestPostgres();
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string host() const { return "127.0.0.1"; }
  /// The role that logs in with `method` ("rz_trust", "rz_password", …).
  static std::string user(AuthMethod method);
  /// The password of the password, md5 and scram roles.
  static std::string password(AuthMethod method);
  /// A configuration for `method`'s role and the `postgres` database, without
  /// the engine-only start-up option.
  [[nodiscard]] core::Config config(AuthMethod method) const;
  /// Runs SQL as the superuser through psql; false on failure.
  bool psql(const std::string& sql) const;

 private:
  TestPostgres() = default;
  void start_watchdog();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
  // A child that stops the server when this process ends without running the
  // destructor (a crash, a kill by the test runner's time-out).
  int watchdog_pipe_ = -1;
  int watchdog_pid_ = -1;
};

}  // namespace orvandb::test
