/*
 * Judges each server frame of a request whose reply is read to its end, and says whether to go on.
 * A server error gives Failed and an unparsable frame Broken; otherwise the kind of request
 * decides what is kept, and ReadyForQuery ends every kind but CopyStart.
 */
#include "orvandb/core/client/reply_exchange.hpp"

#include "copy_statement.hpp"
#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;

ReplyExchange::Step ReplyExchange::on_frame(const WireFrame& frame) {
  auto message = backend::BackendMessage::parse(frame.tag, frame.body);
  if (!message) return Broken{ClientError::from_io(std::move(message).error())};
  if (const auto* e = message->get_if<backend::ErrorResponse>()) {
    // Built now: the drain that follows reads over the bytes the fields are in.
    return Failed{from_error_response(e->fields)};
  }
  switch (kind_) {
    case Kind::SimpleQuery:
      messages_.push(frame.tag, frame.body);
      break;
    case Kind::CopyStart:
      // The server now waits for copy data and sends no ReadyForQuery yet, so this message ends
      // the step.
      if (message->is<backend::CopyInResponse>()) return Done{};
      return More{};
    case Kind::CopyFinish:
      if (const auto* cc = message->get_if<backend::CommandComplete>()) {
        if (auto n = detail::copy_row_count(*cc)) rows_ = *n;
      }
      break;
    case Kind::Sync:
      break;
    case Kind::Describe:
      if (const auto* rd = message->get_if<backend::RowDescription>()) {
        *columns_ = read_result_columns(*rd);
      }
      break;
  }
  if (message->is<backend::ReadyForQuery>()) return Done{};
  return More{};
}

}  // namespace orvandb::core
