// The choices callers make when starting an engine and creating tables.
#pragma once

#include <cstdint>

namespace rurezor::engine {

/// Where `Engine::start` gets its engine server.
enum class EngineLaunch : std::uint8_t {
  DaemonFirst,    // the shared daemon's, else a private one
  PrivateServer,  // always a private one
};

/// What a session may change. A read-only session's statements all run
/// read-only in the engine, and it creates no persistent database: a missing
/// one stays absent.
enum class SessionAccess : std::uint8_t {
  ReadWrite,
  ReadOnly,
};

/// What `create_table` does with a table of the same name.
enum class ExistingTable : std::uint8_t {
  Keep,     // CREATE TABLE IF NOT EXISTS
  Replace,  // dropped first
};

}  // namespace rurezor::engine
