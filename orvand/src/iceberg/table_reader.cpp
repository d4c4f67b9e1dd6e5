#include "iceberg/table_reader.hpp"

#include <orvandb/core/protocol/codes.hpp>

namespace orvand::iceberg {

namespace sqlstate = orvandb::core::protocol::sqlstate;

std::expected<std::string, sql::SqlError> iceberg_source(duckdb_connection,
                                                         const sql::ExternalCall&) {
  return std::unexpected(sql::SqlError{std::string(sqlstate::kFeatureNotSupported),
                                       "external(): Iceberg tables cannot be read yet"});
}

}  // namespace orvand::iceberg
