#include "ingest/arrow_loader.hpp"

#include <chrono>
#include <memory>

#include "ingest/file_plan.hpp"
#include "ingest/joined_batches.hpp"
#include "ingest/read_ahead.hpp"
#include "ingest/reading.hpp"

namespace rurezor::ingest_arrow {

using errors::ErrorCode;
using errors::McpError;

ingest::Expected<void> refuse_arrow_overrides(const ingest::LoadRequest& request) {
  if (!request.schema) return {};
  return std::unexpected(
      McpError::make(ErrorCode::SchemaMismatch, std::string(kArrowOverridesRefused)));
}

ingest::Expected<ingest::LoadPlan> plan_arrow_ipc_file(const paths::CheckedPath& path,
                                                       const ingest::LoadRequest& request,
                                                       ingest::BatchlessFile batchless) {
  ingest::LoadPlan plan;
  plan.started = std::chrono::steady_clock::now();
  if (auto refused = refuse_arrow_overrides(request); !refused)
    return std::unexpected(std::move(refused).error());
  const std::uint64_t size = ingest::file_size_or_zero(path.canonical());
  auto file = batchless == ingest::BatchlessFile::Refused
                  ? read_arrow_ipc_file_task(path.canonical(), path.given())
                  : open_arrow_ipc(path.canonical(), path.given());
  if (!file) return std::unexpected(std::move(file).error());
  if (auto ok = ingest::check_names(request, file->columns); !ok)
    return std::unexpected(std::move(ok).error());

  // Decoded a batch at a time; small ones are joined up to one of the
  // engine's row groups, a couple of those made ahead while the ones
  // before them are sent. The first ones are made from now on, while the
  // table is created and the copy opened, not only once the copy asks.
  auto opened = std::make_shared<OpenedArrowIpc>(std::move(*file));
  plan.result.columns = std::move(opened->columns);
  plan.result.stats.operation = "load_file";
  plan.result.stats.table = request.table;
  plan.result.stats.file_format = "arrow_ipc";
  plan.result.stats.schema_inference_ms = 0;
  plan.result.stats.bytes_read = size;
  plan.creates_from_columns = true;
  plan.create = ingest::create_table_statements(ingest::qualified_table_name(request),
                                                plan.result.columns, request.replaces());
  plan.widens_target = !request.replaces();
  plan.data = ingest::BatchCopyStep{
      {opened->batches.schema(),
       ingest::read_ahead(ingest::joined_batches(opened->batches.schema(),
                                                 [opened] { return opened->batches.next(); }),
                          2, ingest::ReadStart::Now)}};
  plan.source = std::move(opened);
  return plan;
}

}  // namespace rurezor::ingest_arrow
