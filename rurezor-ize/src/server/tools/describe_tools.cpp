// The two reading tools that need no SQL from the assistant.

#include "engine/engine.hpp"
#include "orvandb/names.hpp"
#include "server/gates/catalog_gate.hpp"
#include "server/tools/elapsed.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"

namespace rurezor::server {

namespace {

constexpr std::uint64_t kDefaultSampleRows = 5;

// Answers with a `tables` array in both cases: one description when a table is named, otherwise
// whatever list_tables gives for the target database.
Result<Json> run_describe(const CatalogCallContext& ctx, EngineView& engine,
                          const params::DescribeParams& record) {
  auto gate = ctx.open(engine);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto target = ctx.server.resolve_target_database(
      engine, engine::DatabaseTarget::parse(record.database), engine::TargetAccess::Read);
  if (!target) return std::unexpected(std::move(target).error());
  // Held in a named variable so that it lasts through the catalog reads below.
  const engine::ReadOnlyScope read_only = gate->read_only();
  Json tables = Json::array();
  // A name longer than any table's can have is refused as such, on every
  // road, before it is looked for.
  if (record.table) {
    // The checked name itself is not used; only a failure matters, and it is converted to the
    // tool's error type.
    if (auto checked = orvandb::names::checked_identifier(*record.table); !checked)
      return std::unexpected(engine::to_mcp_error(std::move(checked).error()));
  }
  if (record.table) {
    auto one = gate->describe_table(target->alias(), *record.table);
    if (!one) return std::unexpected(std::move(one).error());
    tables.push_back(std::move(*one));
  } else {
    auto all = gate->list_tables(target->alias());
    if (!all) return std::unexpected(std::move(all).error());
    tables = std::move(*all);
  }
  Json out = Json::object();
  out["tables"] = std::move(tables);
  return out;
}

// Works on the engine directly and opens no gate, unlike run_describe. Its read-only scope
// therefore comes from the engine.
Result<Json> run_sample(const OrvanDbServer& server, EngineView& engine,
                        const params::SampleParams& record) {
  auto target = server.resolve_target_database(
      engine, engine::DatabaseTarget::parse(record.database), engine::TargetAccess::Read);
  if (!target) return std::unexpected(std::move(target).error());
  // The name matters: an unnamed temporary would be destroyed at the end of this statement, before
  // the sample is read.
  const auto read_only = engine.read_only_statements();
  const auto started = std::chrono::steady_clock::now();
  // An absent `n` gives 5. Below, 3 stays 3 and 5000 becomes 100, while 0 is passed on and left to
  // the engine's lower bound.
  const std::uint64_t n = record.n.value_or(kDefaultSampleRows);
  // The engine bounds the size to 1..100; clamping here keeps a huge `n` in range of size_t.
  auto sample = engine.sample_table(target->alias_view(), record.table,
                                    static_cast<std::size_t>(n > 100 ? 100 : n));
  if (!sample) return std::unexpected(std::move(sample).error());
  const std::uint64_t elapsed = tools::elapsed_ms_since(started);
  // Stats are added only to an object, because indexing a JSON array with a string key throws.
  if (sample->is_object()) {
    Json stats = Json::object();
    stats["operation"] = "sample";
    stats["elapsed_ms"] = elapsed;
    (*sample)["stats"] = std::move(stats);
  }
  return std::move(*sample);
}

}  // namespace

ToolOutcome tool_describe(CatalogCallContext& ctx, params::DescribeParams record) {
  return tools::answer(ctx.server.with_engine(
      [&](EngineView& engine) { return run_describe(ctx, engine, record); }));
}

// Passes on the server alone, since run_sample needs nothing else from the call context.
ToolOutcome tool_sample(ToolCallContext& ctx, params::SampleParams record) {
  return tools::answer(ctx.server.with_engine(
      [&](EngineView& engine) { return run_sample(ctx.server, engine, record); }));
}

}  // namespace rurezor::server
