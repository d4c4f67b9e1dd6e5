/*
 * Picks one source for the error, the failure kept by the shim or else the engine's report, maps
 * it, and scrubs the message last.
 */
#include "server/failure_answer.hpp"

#include <string>
#include <variant>

namespace orvand::server {

sql::MappedError failure_answer(SessionScope* scope, const std::optional<engine::ShimError>& kept,
                                duckdb_error_type type, std::string_view text) {
  if (const auto* failed = kept ? std::get_if<engine::Failed>(&*kept) : nullptr) {
    type = failed->type;
    text = failed->message;
  }
  const auto* refused = kept ? std::get_if<engine::Refuse>(&*kept) : nullptr;
  sql::MappedError m = refused
                           ? sql::map_refusal(*refused)
                           : sql::map_engine_error(static_cast<sql::EngineErrorType>(type), text);
  // A refusal's text is scrubbed too; with a null scope the message stays as mapped.
  if (scope) m.message = scope->scrub(std::move(m.message));
  return m;
}

}  // namespace orvand::server
