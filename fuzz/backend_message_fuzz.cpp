// Feeds arbitrary server bytes through framing, every message decoder, the
// readers of the decoded parts and the start-up exchange.

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvandb/core/client/startup.hpp"
#include "orvandb/core/protocol/message/backend.hpp"
#include "orvandb/core/protocol/message/notice.hpp"
#include "orvandb/core/types/value.hpp"

namespace backend = orvandb::core::protocol::backend;
namespace core = orvandb::core;

// Cuts the input into tagged messages and passes each one that parses to the reader for its kind,
// then to a start-up exchange that lives across the whole input. A sample of the messages is kept
// for the affected-row count at the end. Results are mostly ignored, since the aim is to run the
// code on malformed data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data), size);
  core::StartupExchange startup({{"user", "fuzz"}}, std::string("pw"));
  orvandb::core::protocol::frontend::Buffer out;
  bool startup_live = true;
  std::vector<backend::BackendMessage> kept;
  while (rest.size() >= backend::kHeaderSize) {
    auto frame = backend::frame_size(rest);
    // A bad length or an incomplete last message ends the run, so the body cut out below stays
    // within the input.
    if (!frame || *frame > rest.size()) break;
    auto tag = std::to_integer<std::uint8_t>(rest[0]);
    auto body = rest.subspan(backend::kHeaderSize, *frame - backend::kHeaderSize);
    // Moving on before parsing means that a message that fails to parse is skipped and the next is
    // still tried.
    rest = rest.subspan(*frame);
    auto message = backend::BackendMessage::parse(tag, body);
    if (!message) continue;
    if (const auto* rd = message->get_if<backend::RowDescription>()) {
      backend::FieldDescriptionReader reader(*rd);
      // The fixed bound ends the loop even if the reader never reports an end.
      for (int i = 0; i < 70000; ++i) {
        auto f = reader.next();
        if (!f || !*f) break;
      }
    } else if (const auto* n = message->get_if<backend::NoticeResponse>()) {
      (void)core::notice::parse_fields(n->fields);
    } else if (const auto* e = message->get_if<backend::ErrorResponse>()) {
      (void)core::from_error_response(e->fields).sqlstate_code();
    } else if (const auto* s = message->get_if<backend::AuthenticationSasl>()) {
      (void)backend::parse_sasl_mechanisms(s->mechanisms);
    } else if (const auto* row = message->get_if<backend::DataRow>()) {
      orvandb::core::types::CellCursor cursor(row->cells, row->column_count);
      while (cursor.next()) {
      }
    }
    if (startup_live) {
      auto step = startup.on_message(*message, out);
      // After an error or any outcome other than Continue the exchange gets no more messages.
      startup_live = step && std::holds_alternative<core::StartupExchange::Continue>(*step);
    }
    if (kept.size() < 64) kept.push_back(*message);
  }
  (void)backend::rows_affected(kept);
  return 0;
}
