#pragma once
// An error the stand-in raises itself, before or instead of DuckDB: the
// SQLSTATE it chose (one of the named states in orvandb's protocol codes),
// which is what it is decided by, and the text the client is shown.

#include <string>

namespace orvand::sql {

struct SqlError {
  std::string sqlstate;
  std::string message;
};

}  // namespace orvand::sql
