#pragma once
// What a client is told of a statement the engine failed, for the wire
// sessions and the gRPC service alike: the shim's own failure met inside the
// engine's work when the session kept one (answered by its kind), otherwise
// the engine's error type and text mapped to a SQLSTATE; the text scrubbed
// of internal names.

#include <duckdb.h>

#include <optional>
#include <string_view>

#include "engine/outcome.hpp"
#include "server/statement_router.hpp"
#include "sql/engine_error_map.hpp"

namespace orvand::server {

/// `kept` is what `scope` kept for the statement (take_failed_in_engine);
/// `type` and `text` the engine's report. `scope` may be null.
sql::MappedError failure_answer(SessionScope* scope, const std::optional<engine::ShimError>& kept,
                                duckdb_error_type type, std::string_view text);

}  // namespace orvand::server
