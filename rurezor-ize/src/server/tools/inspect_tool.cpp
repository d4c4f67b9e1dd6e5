// inspect_file: a dry run of a load. It reads the file without the engine,
// so it takes no engine lock and is never refused in a read-only session.

#include <fmt/format.h>

#include <algorithm>

#include "inspect/inspect.hpp"
#include "paths/paths.hpp"
#include "server/params/params.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"

namespace rurezor::server {

ToolOutcome tool_inspect_file(ToolCallContext&, params::InspectFileParams record) {
  auto checked = paths::validate_input_path(record.path, "data file");
  if (!checked) return error_tool_result(std::move(checked).error());
  const std::uint32_t sample =
      record.sample_rows ? std::clamp<std::uint32_t>(*record.sample_rows, 1, 50) : 5;
  auto inspection = [&]() -> inspect::Expected<inspect::FileInspection> {
    if (!record.json_extract_path) return inspect::inspect_file(*checked, sample);
    return inspect::inspect_json_at_path(*checked, *record.json_extract_path, sample);
  }();
  if (!inspection) return error_tool_result(std::move(inspection).error());
  return json_tool_result(inspect::inspection_to_json(*inspection));
}

}  // namespace rurezor::server
