// `attach_database` and `detach_database`: thin bodies around the attachment
// registry. Every check that needs no engine runs before the engine is taken.

#include "server/tools/attach_tools.hpp"

#include <cstdint>
#include <limits>

#include "attach/attach_registry.hpp"
#include "orvandb/names.hpp"
#include "paths/paths.hpp"
#include "platform/text/ascii.hpp"
#include "server/gates/attach_gate.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "server/tools/tool_row.hpp"
#include "watcher/registry.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

// Attaching and counting happen under one engine lock, so no other caller's work on this engine
// comes between them. Errors returned from the lambda also pass through after_failed_work, which
// drops the engine on a lost connection.
Result<Json> run_attach_database(const AttachCallContext& ctx,
                                 const attach::AttachRequest& request) {
  return ctx.server.with_engine([&](EngineView& engine) -> Result<Json> {
    auto gate = ctx.open(engine);
    if (!gate) return std::unexpected(std::move(gate).error());
    auto attached = gate->attach(request);
    if (!attached) return std::unexpected(std::move(attached).error());
    Json out = Json::object();
    // Alias and writable are taken from what attach returned, not from the request, so the answer
    // shows the attachment as it was made.
    out["alias"] = attached->alias;
    out["kind"] = "local_file";
    out["source"] = attach::source_json(attached->path);
    out["writable"] = attached->writable;
    // A count that fails shows up as null here and does not undo or fail the attach.
    out["tables_visible"] = count_public_tables(engine, attached->alias);
    return out;
  });
}

}  // namespace

// Turns one attach entry into a request, or into the error of the first rule it breaks, so the
// order of the checks decides which message the client sees. With temporary set, the messages
// speak of temp_attach and name the alias, because the entry is then part of a larger call.
Result<attach::AttachRequest> checked_attach_request(const params::AttachSpec& entry,
                                                     bool read_only, bool temporary) {
  // Leaving writable out means read-only.
  const bool writable = entry.writable.value_or(false);
  if (writable && read_only) {
    if (temporary)
      return std::unexpected(McpError::make(
          ErrorCode::ReadOnlyViolation,
          fmt::format("temp_attach for alias '{}' requested writable:true but the server is "
                      "--read-only",
                      entry.alias)));
    return std::unexpected(tools::read_only_refusal("attach_database(writable)"));
  }
  auto create = attach::parse_on_missing(entry.on_missing);
  if (!create) return std::unexpected(std::move(create).error());
  // A dereferenced create is true when a missing file is to be made. That is refused without
  // writable, since the new file would stay empty.
  if (*create && !writable) {
    if (temporary)
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format(
              "temp_attach alias '{}' has on_missing='create' but writable is not true — an "
              "empty .orvan file that cannot be written to cannot be populated.",
              entry.alias)));
    return std::unexpected(McpError::make(
        ErrorCode::InvalidArgument,
        "on_missing='create' requires writable:true — an empty .orvan file that cannot be written "
        "to cannot be populated."));
  }
  // The kind is checked before the path, so kind 'tcp' without a path is told that the kind is
  // unsupported, not that a path is missing.
  if (entry.kind != "local_file") {
    if (temporary)
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format("Unsupported temp_attach kind '{}' for alias '{}'. Only 'local_file' is "
                      "supported today.",
                      entry.kind, entry.alias)));
    return std::unexpected(McpError::make(
        ErrorCode::InvalidArgument,
        fmt::format("Unsupported attach kind '{}'. Only 'local_file' is supported today; 'tcp' "
                    "(remote orvand) and 'grpc' (Velkarra) are planned.",
                    entry.kind)));
  }
  if (!entry.path) {
    if (temporary)
      return std::unexpected(
          McpError::make(ErrorCode::InvalidArgument,
                         fmt::format("temp_attach alias '{}' requires a 'path'", entry.alias)));
    return std::unexpected(
        McpError::make(ErrorCode::InvalidArgument, "kind='local_file' requires a 'path' argument"));
  }
  // In create mode the file may not exist yet, so its path takes a different check from that of a
  // file to be attached as it is.
  auto path =
      *create ? paths::resolve_create_path(*entry.path) : paths::validate_attach_path(*entry.path);
  if (!path) return std::unexpected(std::move(path).error());
  // Comes last, so a temporary entry with both a bad path and a bad alias reports the path.
  if (temporary)
    if (auto ok = attach::validate_alias(entry.alias); !ok)
      return std::unexpected(std::move(ok).error());
  return attach::AttachRequest{entry.alias, std::move(*path), writable, *create};
}

ToolOutcome tool_attach_database(AttachCallContext& ctx, params::AttachDatabaseParams record) {
  // Filled by position: the order has to follow the fields of AttachSpec.
  params::AttachSpec entry{record.alias, record.kind, record.path, record.writable,
                           record.on_missing};
  auto request = checked_attach_request(entry, ctx.server.read_only(), /*temporary=*/false);
  if (!request) return error_tool_result(std::move(request).error());
  return tools::answer(run_attach_database(ctx, *request));
}

ToolOutcome tool_detach_database(AttachCallContext& ctx, params::DetachDatabaseParams record) {
  // Detaching is allowed in read-only mode: it writes nothing.
  const std::string alias = platform::ascii_lower(record.alias);
  // The lookup uses the lower-cased alias, so 'Sales' and 'sales' mean the same database. The
  // refusal comes before the engine is taken and names the folder to unwatch first.
  if (auto folder = watcher::folder_targeting(*ctx.server.state()->watchers, alias))
    return error_tool_result(McpError::make(
        ErrorCode::InvalidArgument,
        fmt::format("cannot detach '{}': an active watcher on directory '{}' targets it. Call "
                    "unwatch_directory(\"{}\") first.",
                    alias, *folder, *folder)));
  return tools::answer(ctx.server.with_engine([&](EngineView& engine) -> Result<Json> {
    auto gate = ctx.open(engine);
    if (!gate) return std::unexpected(std::move(gate).error());
    auto detached = gate->detach(alias);
    if (!detached) return std::unexpected(std::move(detached).error());
    // The alias is forgotten only if something was detached. Otherwise the call still succeeds and
    // answers with detached false.
    if (*detached) gate->forget(alias);
    Json out = Json::object();
    // Gives back the caller's own spelling, not the lower-cased alias used for the work.
    out["alias"] = record.alias;
    out["detached"] = *detached;
    return out;
  }));
}

Json count_public_tables(EngineView& engine, std::string_view alias) {
  auto rows =
      engine.query_json("SELECT COUNT(*) AS cnt FROM " + orvandb::names::quote_identifier(alias) +
                        ".pg_catalog.pg_tables WHERE schemaname = 'public'");
  // Null stands for "could not be counted", which keeps it apart from a real count of 0. The three
  // tests run in this order because the first row can only be looked at once the result is known
  // to hold one.
  if (!rows || rows->empty() || !(*rows)[0].is_object()) return nullptr;
  auto it = (*rows)[0].find("cnt");
  if (it == (*rows)[0].end()) return nullptr;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  // The largest count passed on is 9223372036854775807; one more would not fit the signed type and
  // gives null.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return nullptr;
}

}  // namespace rurezor::server
