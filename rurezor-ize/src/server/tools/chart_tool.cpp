// `chart`: one read-only query's rows drawn as a bar, line, scatter or
// histogram chart, answered inline, written to a file, or both.

#include <algorithm>
#include <span>

#include "chart/chart_request.hpp"
#include "chart/files.hpp"
#include "chart/query_rows.hpp"
#include "chart/render.hpp"
#include "orvandb/core/client/scram.hpp"
#include "paths/paths.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "server/gates/statement_gate.hpp"
#include "server/tools/elapsed.hpp"
#include "server/tools/output_guard.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "sql/statement_analyzer.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

// What run_chart hands to tool_chart. The summary goes into the answer in both cases;
// `inline_image` decides whether the image goes with it.
struct ChartAnswer {
  chart::RenderedChart image;
  Json summary;
  bool inline_image = true;
};

// Applies the defaults and limits to the caller's options. The type and format come in already
// parsed, so nothing in here can return an error.
chart::ChartRequest request_from(const params::ChartParams& r, chart::ChartType type,
                                 chart::ChartFormat format) {
  chart::ChartRequest request;
  request.chart_type = type;
  request.x = r.x;
  request.y = r.y;
  request.series = r.series;
  request.title = r.title;
  // An absent width gives 800 and a given one is held to 200..4096, so 50 becomes 200 and 9000
  // becomes 4096. The height works the same way with its own bounds.
  request.width = r.width ? std::clamp<std::uint32_t>(*r.width, 200, 4096) : 800;
  request.height = r.height ? std::clamp<std::uint32_t>(*r.height, 150, 4096) : 480;
  // No value gives 20 bins, 0 becomes 1 and 900 becomes 500, so the renderer gets a count from 1
  // to 500.
  request.bins = r.bins ? (*r.bins == 0 ? 1 : std::min<std::uint32_t>(*r.bins, 500)) : 20;
  request.x_as_category = r.x_as_category;
  request.x_range = r.x_range;
  request.y_range = r.y_range;
  request.color_map = r.color_map ? chart::parse_color_map(*r.color_map) : chart::ColorMap{};
  request.label_points = r.label_points.value_or(false);
  request.format = format;
  return request;
}

// Runs the checks, the query, the rendering and the file write in that order, returning at the
// first failure. The chart file is therefore written only once there is a finished image.
Result<ChartAnswer> run_chart(const StatementCallContext& ctx, EngineView& engine,
                              const params::ChartParams& r) {
  if (engine::classify_statement(r.sql) != engine::StatementKind::ReadOnly)
    return std::unexpected(
        McpError::make(
            ErrorCode::SqlError,
            "The chart tool only accepts read-only SQL (SELECT, WITH, EXPLAIN, SHOW, VALUES).")
            .with_suggestion("Chart a SELECT (or WITH … SELECT) query; make changes with the "
                             "execute tool first."));
  // A path that belongs to an open database is refused before the path is prepared, and both
  // happen before the query is run.
  if (r.output_path) {
    if (auto refused =
            refuse_open_database_output(ctx.server, engine, *r.output_path, "chart output");
        !refused)
      return std::unexpected(std::move(refused).error());
    if (auto p = paths::prepare_output_path(*r.output_path, "chart output"); !p)
      return std::unexpected(std::move(p).error());
  }
  // These views point into the strings of `r`, which must stay unchanged while they are used;
  // `path_arg` is read again after rendering.
  std::optional<std::string_view> format_arg, path_arg;
  if (r.format) format_arg = *r.format;
  if (r.output_path) path_arg = *r.output_path;
  auto format = chart::resolve_chart_format(format_arg, path_arg);
  if (!format) return std::unexpected(std::move(format).error());

  auto target = ctx.server.resolve_target_database(
      engine, engine::DatabaseTarget::parse(r.database), engine::TargetAccess::Read);
  if (!target) return std::unexpected(std::move(target).error());
  auto gate = ctx.open(engine);
  if (!gate) return std::unexpected(std::move(gate).error());
  // Read-only from here on, the search path's SETs included (they go out
  // with no change of mode, and the next query finds the mode in force).
  const engine::ReadOnlyScope read_only = gate->read_only();
  // Filled only when the target has an alias. It is declared after the gate and the read-only
  // scope, so it is destroyed before them.
  std::optional<engine::SearchPathGuard> scope;
  if (const auto& alias = target->alias()) {
    auto guard = gate->scope_search_path(*alias);
    if (!guard) return std::unexpected(std::move(guard).error());
    scope.emplace(std::move(*guard));
  }

  // The time reported covers the query, the rendering and the file write, but not the checks or
  // the opening of the gate.
  const auto started = std::chrono::steady_clock::now();
  // One row past the limit is enough to refuse; the rest are only counted.
  auto held = gate->query_rows_bounded(r.sql, chart::kChartRowLimit + 1);
  if (!held) return std::unexpected(std::move(held).error());
  auto type = chart::parse_chart_type(r.chart_type);
  if (!type) return std::unexpected(std::move(type).error());
  const chart::ChartRequest request = request_from(r, *type, *format);
  // The total is passed beside the rows because the held rows stop one past the limit and cannot
  // give the full count.
  auto rendered = chart::render_chart(held->rows, held->total, request);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  // The image is finished, so the rows are dropped before the file is written.
  held->rows.clear();

  const bool inline_image = r.inline_result.value_or(true);
  const auto output = chart::chart_output_target(inline_image, path_arg, request.format);
  std::optional<std::string> written;
  // Both other alternatives carry a path. A further alternative would need its own branch here,
  // because std::get throws when the variant holds something else.
  if (!std::holds_alternative<chart::InlineOnly>(output)) {
    const std::string& path = std::holds_alternative<chart::FileOnly>(output)
                                  ? std::get<chart::FileOnly>(output).path
                                  : std::get<chart::InlineAndFile>(output).path;
    // An existing file may be overwritten unless the caller passed false.
    auto ok = chart::write_chart_file(path, rendered->bytes, r.overwrite.value_or(true),
                                      own_database_files(ctx.server, engine));
    if (!ok) return std::unexpected(std::move(ok).error());
    written = path;
  }
  const std::uint64_t elapsed = tools::elapsed_ms_since(started);

  ChartAnswer answer;
  answer.inline_image = inline_image;
  Json& s = answer.summary;
  s = Json::object();
  s["operation"] = "chart";
  s["rows_plotted"] = rendered->rows_plotted;
  s["elapsed_ms"] = elapsed;
  s["format"] = std::string(chart::format_text(request.format));
  s["bytes"] = rendered->bytes.size();
  s["width"] = request.width;
  s["height"] = request.height;
  s["inline"] = inline_image;
  if (written) s["output_path"] = *written;
  // Without a value the key is left out, and a zero is reported without a note. With 3 labels
  // omitted from 40 plotted rows, the note starts "3 of 40".
  if (const auto omitted = rendered->labels_omitted) {
    s["labels_omitted"] = *omitted;
    if (*omitted > 0)
      s["note"] = fmt::format(
          "{} of {} point labels were left out: no place beside their points was clear of the "
          "other labels and points. A larger chart or fewer points leaves room for more; "
          "without label_points the legend names every series.",
          *omitted, rendered->rows_plotted);
  }
  // Moved last, since the summary above still reads the byte count and the row count from
  // `rendered`.
  answer.image = std::move(*rendered);
  return answer;
}

}  // namespace

// The answer is put together after with_engine has returned, so the base64 encoding is done
// outside it. The image, when wanted, comes before the summary text.
ToolOutcome tool_chart(StatementCallContext& ctx, params::ChartParams record) {
  auto answer = ctx.server.with_engine(
      [&](EngineView& engine) -> Result<ChartAnswer> { return run_chart(ctx, engine, record); });
  if (!answer) return error_tool_result(std::move(answer).error());
  platform::mcp::CallToolResult result;
  if (answer->inline_image) {
    const auto* data = answer->image.bytes.data();
    result.content.push_back(platform::mcp::ImageContent{
        orvandb::core::scram::base64_encode(std::span(data, answer->image.bytes.size())),
        std::string(answer->image.mime_type)});
  }
  result.content.push_back(platform::mcp::TextContent{platform::mcp::dump_pretty(answer->summary)});
  result.is_error = false;
  return result;
}

}  // namespace rurezor::server
