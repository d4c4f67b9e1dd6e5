#pragma once
// An error the stand-in raises itself, before or instead of DuckDB.

#include <string>

namespace orvand::sql {

struct SqlError {
  std::string sqlstate;
  std::string message;
};

}  // namespace orvand::sql
