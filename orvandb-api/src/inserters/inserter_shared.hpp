#pragma once
// What the blocking and the asynchronous Arrow inserters share: the check of
// the target table, the flush point and the duration of a load.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orvandb/error.hpp"
#include "orvandb/table_definition.hpp"

namespace orvandb::inserter {

// Bytes sent between two flush marks of a COPY. Every CopyData is written
// out at once, so a mark only logs the progress; nothing waits to be sent.
inline constexpr std::uint64_t kFlushThreshold = 16u << 20;

// The definition's column names; a table without columns cannot be loaded.
inline Result<std::vector<std::string>> columns_of(const TableDefinition& definition) {
  auto columns = definition.column_names();
  if (columns.empty()) {
    return std::unexpected(
        Error{Error::InvalidTableDefinition{"Table definition must have at least one column"}});
  }
  return columns;
}

// Whole milliseconds since `since`.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace orvandb::inserter
