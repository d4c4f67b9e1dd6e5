#pragma once

// One tool's registration row, and the one wrapper every tool call goes
// through: read the call's arguments into the tool's record (a reading failure
// is the -32602 answer), refuse a writing tool in a read-only session, then
// run the body with the record.

#include <string_view>
#include <type_traits>
#include <utility>

#include "server/params/params.hpp"
#include "server/tools/tool_call.hpp"
#include "server/tools/tool_results.hpp"

namespace rurezor::server::tools {

/// Whether a tool writes; a writing tool is refused in a read-only session
/// before its body runs.
enum class Access { Reads, Writes };

/// Whether a call of the tool gives `platform::WaitNotice` before every wait
/// it can come to, so that it is served on the thread that read it and hands
/// reading over only once it has to wait. `Announced` holds for a body whose
/// waits are all among these, each of which gives the notice first: the
/// engine slot (`Locked::lock`), an engine's start and teardown and the
/// daemon's heartbeat (server.cpp), the statement's sending and answer
/// (orvandb-api-core's connection) and the answer's write (platform/mcp's
/// line writer). Any other call hands reading over before it is served.
enum class Waits { Unannounced, Announced };

struct ToolRow {
  std::string_view name;
  std::string_view description;
  /// The published input schema: the one of the record the body takes.
  const Json& (*input_schema)();
  Access access;
  /// The wrapper around the body (`read_then_run`).
  ToolOutcome (*call)(const ToolRow& row, ToolCallContext& ctx);
  Waits waits = Waits::Unannounced;
};

/// READ_ONLY_VIOLATION for `operation` in a read-only session.
errors::McpError read_only_refusal(std::string_view operation);

namespace detail {

template <class Body>
struct BodyRecord;

template <class Record>
struct BodyRecord<ToolOutcome (*)(ToolCallContext&, Record)> {
  using type = Record;
};

template <class Record>
platform::mcp::Outcome<Record> read_record(const Json& arguments) {
  if constexpr (std::is_same_v<Record, params::NoArguments>) {
    return Record{};
  } else {
    auto record = params::read<Record>(arguments);
    if (!record) return std::unexpected(platform::mcp::ErrorObject::invalid_params(record.error()));
    return std::move(*record);
  }
}

}  // namespace detail

/// Reads the record `body` takes, refuses a writing tool in a read-only
/// session, then runs `body`.
template <auto body>
ToolOutcome read_then_run(const ToolRow& row, ToolCallContext& ctx) {
  using Record = typename detail::BodyRecord<decltype(body)>::type;
  auto record = detail::read_record<Record>(ctx.arguments);
  if (!record) return std::unexpected(std::move(record).error());
  if (row.access == Access::Writes && ctx.server.read_only())
    return error_tool_result(read_only_refusal(row.name));
  return body(ctx, std::move(*record));
}

/// The row of the tool `name` run by `body`; its schema is the one of the
/// record `body` takes, so a row cannot exist without one.
template <auto body>
constexpr ToolRow row(std::string_view name, std::string_view description, Access access,
                      Waits waits = Waits::Unannounced) {
  using Record = typename detail::BodyRecord<decltype(body)>::type;
  return ToolRow{name, description, &Record::input_schema, access, &read_then_run<body>, waits};
}

}  // namespace rurezor::server::tools
