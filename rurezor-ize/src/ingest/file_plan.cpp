#include "ingest/file_plan.hpp"

#include <memory>
#include <utility>

#include "ingest/csv_loader.hpp"
#include "ingest/json_loader.hpp"

namespace rurezor::ingest {
namespace {

// The records a JSON path picks out, read as a stream to the value there
// and planned as records, labelled as a load of the file.
Expected<PlanLoad> plan_extracted_json(const paths::CheckedPath& path, std::string_view json_path) {
  auto file = JsonFile::read_at_path(path, json_path);
  if (!file) return std::unexpected(std::move(file).error());
  auto held = std::make_shared<const JsonFile>(std::move(*file));
  return PlanLoad([held](const LoadRequest& request) { return held->plan(request); });
}

Expected<PlanLoad> plan_json_file(const paths::CheckedPath& path) {
  auto file = JsonFile::read(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto held = std::make_shared<const JsonFile>(std::move(*file));
  return PlanLoad([held](const LoadRequest& request) { return held->plan(request); });
}

// A name without a known extension: the first bytes of the open file decide,
// and a CSV file's head is read through the same descriptor. A file that
// does not open is planned as CSV, whose plan reports why.
Expected<PlanLoad> plan_sniffed_file(const paths::CheckedPath& path) {
  auto opened = OpenedFile::open(path.canonical(), path.given());
  if (opened && file_format_of(path, *opened) == FileFormat::Json) return plan_json_file(path);
  if (!opened) {
    return PlanLoad([fault = std::move(opened).error()](const LoadRequest&) -> Expected<LoadPlan> {
      return std::unexpected(cannot_read_file(fault));
    });
  }
  auto file = std::make_shared<const OpenedFile>(std::move(*opened));
  return PlanLoad([path, file](const LoadRequest& request) {
    auto plan = plan_csv_file(path, *file, request);
    if (plan) plan->source = file;
    return plan;
  });
}

}  // namespace

FileFormat file_format_of(const paths::CheckedPath& path, const OpenedFile& file) {
  if (auto by_name = format_by_extension(path.given())) return *by_name;
  return sniff_file_format(file);
}

Expected<PlanLoad> plan_file(const paths::CheckedPath& path, const FileLoadOptions& options) {
  if (options.json_extract_path) return plan_extracted_json(path, *options.json_extract_path);
  const auto format = format_by_extension(path.given());
  if (!format) return plan_sniffed_file(path);
  switch (*format) {
    case FileFormat::Parquet:
      return PlanLoad([path](const LoadRequest& request) {
        return ingest_arrow::plan_parquet_file(path, request);
      });
    case FileFormat::ArrowIpc: {
      const BatchlessFile batchless =
          options.road == FileRoad::Pooled ? BatchlessFile::Refused : BatchlessFile::Loaded;
      return PlanLoad([path, batchless](const LoadRequest& request) {
        return ingest_arrow::plan_arrow_ipc_file(path, request, batchless);
      });
    }
    case FileFormat::Json:
      return plan_json_file(path);
    case FileFormat::Csv:
      break;
  }
  return plan_sniffed_file(path);
}

}  // namespace rurezor::ingest
