#pragma once

#include <cstdint>

namespace orvandb {

/// What opening a connection does to its database file before attaching it.
enum class CreateMode : std::uint8_t {
  /// Nothing: the database must exist.
  DoNotCreate = 0,
  /// CREATE DATABASE; fails when it exists.
  Create = 1,
  /// CREATE DATABASE IF NOT EXISTS; an existing database is kept.
  CreateIfNotExists = 2,
  /// DROP DATABASE IF EXISTS, then CREATE DATABASE: the file's contents are lost.
  CreateAndReplace = 3,
};

}  // namespace orvandb
