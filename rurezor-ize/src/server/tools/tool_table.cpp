#include "server/tools/tool_table.hpp"

#include <algorithm>
#include <array>

#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_descriptions.hpp"

namespace rurezor::server::tools {

namespace {

namespace d = descriptions;
using enum Access;
using enum Waits;
using enum Reach;

// A tool is one row here plus its argument record (in server/params) and its
// body (declared in tool_bodies.hpp); the record's schema is what the tool list
// publishes, and a writing tool is refused in a read-only session before its
// body runs. A tool whose body reaches the workspace engine behind the engine
// view names the gate it reaches it through (see `Reach`), and a tool whose
// every wait gives notice says so (see `Waits`).
constexpr auto kTools = std::to_array<ToolRow>({
    row<tool_query_data>("query_data", d::kQueryData, Reads, Loads),
    row<tool_query_file>("query_file", d::kQueryFile, Reads, Loads),
    row<tool_load_data>("load_data", d::kLoadData, Writes, Loads),
    row<tool_load_file>("load_file", d::kLoadFile, Writes, Loads),
    row<tool_load_files>("load_files", d::kLoadFiles, Writes, Loads),
    row<tool_load_iceberg>("load_iceberg", d::kLoadIceberg, Writes, Loads),
    row<tool_query>("query", d::kQuery, Reads, Statements, Announced),
    row<tool_execute>("execute", d::kExecute, Writes, Statements),
    row<tool_sample>("sample", d::kSample, Reads),
    row<tool_chart>("chart", d::kChart, Reads, Statements),
    row<tool_watch_directory>("watch_directory", d::kWatchDirectory, Writes),
    row<tool_unwatch_directory>("unwatch_directory", d::kUnwatchDirectory, Reads),
    row<tool_describe>("describe", d::kDescribe, Reads, Catalog),
    row<tool_inspect_file>("inspect_file", d::kInspectFile, Reads),
    row<tool_export>("export", d::kExport, Reads, Statements),
    row<tool_save_query>("save_query", d::kSaveQuery, Writes, SavedQueries),
    row<tool_delete_query>("delete_query", d::kDeleteQuery, Writes, SavedQueries),
    row<tool_set_table_metadata>("set_table_metadata", d::kSetTableMetadata, Writes, Catalog),
    row<tool_status>("status", d::kStatus, Reads),
    row<tool_get_readme>("get_readme", d::kGetReadme, Reads),
    // Refuses a writable attachment in a read-only session itself.
    row<tool_attach_database>("attach_database", d::kAttachDatabase, Reads, Attachments),
    row<tool_detach_database>("detach_database", d::kDetachDatabase, Reads, Attachments),
    row<tool_list_attached_databases>("list_attached_databases", d::kListAttachedDatabases, Reads),
    row<tool_copy_query>("copy_query", d::kCopyQuery, Writes, Copies),
});

// A row without a name or a description, or a name given twice, does not
// build. (Its schema and body come from `row<>`'s template argument, so they
// are always there; comparing function addresses here is not a constant
// expression in sanitizer builds.)
constexpr bool rows_complete() {
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    const ToolRow& r = kTools[i];
    if (r.name.empty() || r.description.empty()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kTools[j].name == r.name) return false;
  }
  return true;
}
static_assert(rows_complete(), "every tool row needs a unique name, a description and a record");

}  // namespace

std::span<const ToolRow> tool_rows() {
  return kTools;
}

const ToolRow* find_tool_row(std::string_view name) {
  const auto* found = std::find_if(kTools.begin(), kTools.end(),
                                   [name](const ToolRow& r) { return r.name == name; });
  return found == kTools.end() ? nullptr : found;
}

}  // namespace rurezor::server::tools
