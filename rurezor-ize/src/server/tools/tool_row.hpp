#pragma once

// One tool's registration row, and the one wrapper every tool call goes
// through: read the call's arguments into the tool's record (a reading failure
// is the -32602 answer), refuse a writing tool in a read-only session, then
// run the body with the record (and, for a tool that reaches the workspace
// engine, the context that opens the gate its row names).

#include <new>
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

/// What of the workspace engine (`engine::Engine`) behind the engine view a
/// tool's body reaches: nothing (`View`: it gets by with what `EngineView`
/// offers), or the one gate of server/gates its row names, which offers only
/// what the gate's tools do with the engine. No row reaches the whole engine.
/// A gate's body takes `GateCallContext<Gate>`, whose `open` is the only way
/// to the gate; with a stand-in view it answers INTERNAL_ERROR.
enum class Reach {
  View,
  Loads,         // LoadGate
  Statements,    // StatementGate
  Catalog,       // CatalogGate
  Attachments,   // AttachGate
  Copies,        // CopyGate
  SavedQueries,  // SavedQueryGate
};

struct ToolRow {
  std::string_view name;
  std::string_view description;
  /// The published input schema: the one of the record the body takes.
  const Json& (*input_schema)();
  Access access;
  /// The wrapper around the body (`read_then_run`).
  ToolOutcome (*call)(const ToolRow& row, ToolCallContext& ctx);
  Waits waits = Waits::Unannounced;
  Reach reach = Reach::View;
};

/// READ_ONLY_VIOLATION for `operation` in a read-only session.
errors::McpError read_only_refusal(std::string_view operation);
/// INTERNAL_ERROR for a call of `tool` whose work ran out of memory.
errors::McpError out_of_memory(std::string_view tool);

/// The column of the rows whose bodies take `GateCallContext<Gate>`; a gate
/// without one does not build.
template <class Gate>
struct GateReach;
template <>
struct GateReach<LoadGate> : std::integral_constant<Reach, Reach::Loads> {};
template <>
struct GateReach<StatementGate> : std::integral_constant<Reach, Reach::Statements> {};
template <>
struct GateReach<CatalogGate> : std::integral_constant<Reach, Reach::Catalog> {};
template <>
struct GateReach<AttachGate> : std::integral_constant<Reach, Reach::Attachments> {};
template <>
struct GateReach<CopyGate> : std::integral_constant<Reach, Reach::Copies> {};
template <>
struct GateReach<SavedQueryGate> : std::integral_constant<Reach, Reach::SavedQueries> {};

namespace detail {

template <class Body>
struct BodyRecord;

template <class Record>
struct BodyRecord<ToolOutcome (*)(ToolCallContext&, Record)> {
  using type = Record;
  static constexpr Reach reach = Reach::View;
};

template <class Gate, class Record>
struct BodyRecord<ToolOutcome (*)(GateCallContext<Gate>&, Record)> {
  using type = Record;
  using context = GateCallContext<Gate>;
  static constexpr Reach reach = GateReach<Gate>::value;
};

// Not constexpr on purpose: `row<>` calls it for a row whose `Reach` column
// disagrees with its body's context type, so that such a table does not build.
inline void reach_column_disagrees_with_body() {}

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
/// session, then runs `body`. The workspace engine is not resolved here: a
/// body reaches it only while it holds the engine slot, at the point of its
/// own order of checks where it needs it.
template <auto body>
ToolOutcome read_then_run(const ToolRow& row, ToolCallContext& ctx) {
  using Body = detail::BodyRecord<decltype(body)>;
  // Memory that runs out inside a tool's work (its arguments' reading
  // included) ends that call, not the session: what the body held is
  // released as the exception unwinds it, so the answer can be built.
  try {
    auto record = detail::read_record<typename Body::type>(ctx.arguments);
    if (!record) return std::unexpected(std::move(record).error());
    if (row.access == Access::Writes && ctx.server.read_only())
      return error_tool_result(read_only_refusal(row.name));
    if constexpr (Body::reach != Reach::View) {
      typename Body::context gate_ctx(ctx);
      return body(gate_ctx, std::move(*record));
    } else {
      return body(ctx, std::move(*record));
    }
  } catch (const std::bad_alloc&) {
    return error_tool_result(out_of_memory(row.name));
  }
}

/// The row of the tool `name` run by `body`; its schema is the one of the
/// record `body` takes, so a row cannot exist without one. `reach` must be
/// the one of the context `body` takes: the gate's column for a body taking
/// `GateCallContext<Gate>`, `View` for one taking the plain context.
template <auto body>
constexpr ToolRow row(std::string_view name, std::string_view description, Access access,
                      Reach reach, Waits waits = Waits::Unannounced) {
  using Body = detail::BodyRecord<decltype(body)>;
  if (reach != Body::reach) detail::reach_column_disagrees_with_body();
  return ToolRow{name,  description, &Body::type::input_schema, access, &read_then_run<body>,
                 waits, reach};
}

/// The row of a tool whose body gets by with the engine view.
template <auto body>
constexpr ToolRow row(std::string_view name, std::string_view description, Access access,
                      Waits waits = Waits::Unannounced) {
  return row<body>(name, description, access, Reach::View, waits);
}

}  // namespace rurezor::server::tools
