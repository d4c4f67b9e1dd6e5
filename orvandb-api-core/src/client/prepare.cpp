/*
 * Ties a server-side prepared statement to the lifetime of a C++ object. The object holds its
 * connection weakly, so it does not keep the connection alive. Destruction and move assignment go
 * through drop(), which closes the statement on the server if the connection still exists.
 */
#include "orvandb/core/client/prepare.hpp"

#include "core_log.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"

namespace orvandb::core {

namespace frontend = protocol::frontend;

PreparedStatement::PreparedStatement(std::string name, std::string query,
                                     std::vector<std::uint32_t> parameter_types,
                                     std::shared_ptr<const std::vector<ResultColumn>> columns,
                                     std::weak_ptr<detail::ConnectionSlot> connection)
    : name_(std::move(name)),
      query_(std::move(query)),
      parameter_types_(std::move(parameter_types)),
      columns_(std::move(columns)),
      connection_(std::move(connection)) {}

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  // Without this test a self-assignment would close the statement it is meant to keep. The old
  // statement must be dropped before name_ is overwritten, as the close needs that name.
  if (this != &other) {
    drop();
    name_ = std::move(other.name_);
    query_ = std::move(other.query_);
    parameter_types_ = std::move(other.parameter_types_);
    columns_ = std::move(other.columns_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PreparedStatement::~PreparedStatement() {
  drop();
}

void PreparedStatement::drop() noexcept {
  // A connection already gone leaves nothing to close. The weak pointer is reset first, so a
  // second drop() does nothing; a moved-from object has an empty one and ends here as well.
  auto slot = connection_.lock();
  connection_.reset();
  if (!slot) return;
  if (auto ok = close(slot, name_); !ok) {
    detail::log().warn(
        "failed-to-close-prepared-statement-during-drop statement_name={:?} error={:?}", name_,
        ok.error().display());
  }
}

ClientResult<void> PreparedStatement::close(
    const std::shared_ptr<detail::ConnectionSlot>& connection, std::string_view name) {
  // The guard is held until the reply has been read, so no other user of the connection can send
  // in between and take this reply.
  auto guard = detail::lock_connection(connection);
  if (!guard) return std::unexpected(std::move(guard).error());
  WireConnection& conn = guard->conn();
  frontend::close(protocol::target::kStatement, name, conn.write_buffer());
  // Close and Sync go out in one flush. Sync makes the server end the exchange with ReadyForQuery,
  // which leaves the connection ready for its next request.
  frontend::sync(conn.write_buffer());
  if (auto ok = conn.flush(); !ok) return ok;
  ReplyExchange exchange(ReplyExchange::Kind::Sync);
  return conn.read_reply(exchange);
}

}  // namespace orvandb::core
