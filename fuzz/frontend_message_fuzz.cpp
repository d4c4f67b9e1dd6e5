// Client bytes as the engine server reads them: the first packet, then a
// stream of tagged messages, each decoded on its own. No input may crash,
// and every view a decoder hands out lies inside the body it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "orvandb/core/protocol/codes.hpp"
#include "sql/engine_error_map.hpp"
#include "wire/frontend.hpp"

namespace {

void check_inside(std::string_view body, std::string_view part) {
  if (part.empty()) return;
  if (part.data() < body.data() || part.data() + part.size() > body.data() + body.size())
    std::abort();
}

void check(std::string_view body, const orvand::wire::FrontendMessage& m) {
  using namespace orvand::wire;
  if (auto* q = std::get_if<Query>(&m)) check_inside(body, q->sql);
  if (auto* p = std::get_if<Parse>(&m)) {
    check_inside(body, p->statement);
    check_inside(body, p->sql);
  }
  if (auto* b = std::get_if<Bind>(&m)) {
    check_inside(body, b->portal);
    check_inside(body, b->statement);
    for (const auto& v : b->parameters)
      if (v) check_inside(body, *v);
  }
  if (auto* d = std::get_if<Describe>(&m)) check_inside(body, d->name);
  if (auto* e = std::get_if<Execute>(&m)) check_inside(body, e->portal);
  if (auto* f = std::get_if<CopyFail>(&m)) check_inside(body, f->message);
  if (auto* pw = std::get_if<PasswordData>(&m)) {
    auto sasl = decode_sasl_initial(pw->body);
    if (sasl.has_value()) {
      check_inside(body, sasl->mechanism);
      check_inside(body, sasl->data);
    }
    auto text = decode_password(pw->body);
    if (text.has_value()) check_inside(body, *text);
  }
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  if (size < 4) return 0;
  // First packet: a length word, then the packet.
  std::uint32_t first = be32(data);
  std::size_t at = 4;
  if (first >= 8 && first - 4 <= size - 4 && first <= orvand::wire::kMaxStartupPacket) {
    (void)orvand::wire::decode_first_packet(all.substr(4, first - 4));
    at = first;
  }
  // Then messages: tag, length, body.
  while (at + 5 <= size) {
    char tag = all[at];
    std::uint32_t len = be32(data + at + 1);
    if (len < 4 || len - 4 > size - at - 5) break;
    std::string_view body = all.substr(at + 5, len - 4);
    auto m = orvand::wire::decode_frontend(tag, body);
    if (m.has_value()) check(body, *m);
    at += 1 + len;
  }
  // The same bytes as an engine error text. Its message may quote user text
  // that holds any words; what the client reads as a lost connection is the
  // SQLSTATE, and an answered error never carries a connection-loss code.
  auto mapped =
      orvand::sql::map_engine_error(static_cast<orvand::sql::EngineErrorType>(size % 43), all);
  const std::string_view code = mapped.sqlstate;
  namespace state = orvandb::core::protocol::sqlstate;
  if (code.starts_with(state::kConnectionExceptionClass) || code == state::kAdminShutdown ||
      code == state::kCrashShutdown || code == state::kCannotConnectNow)
    std::abort();
  return 0;
}
