// The reading routines the columnar loaders and the file inspection share:
// the SQL type that stands for an Arrow type, the column list of a Parquet
// footer or an Arrow IPC file, and the judged opening of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/request.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "platform/arrow/parquet_footer.hpp"
#include "platform/arrow/schema.hpp"

namespace rurezor::ingest_arrow {

using ingest::Expected;
using schema::Columns;

/// "BOOL", "SMALLINT", "NUMERIC(38, 10)", … ; TEXT for anything without a
/// closer SQL type (UInt8, Decimal32/64, nested types, dictionaries).
[[nodiscard]] std::string arrow_type_sql_name(const platform::arrow::DataType& type);

/// One column per field, in field order: name, SQL type text, nullable.
[[nodiscard]] Columns arrow_schema_columns(const platform::arrow::Schema& schema);

/// The column list of a Parquet file as the engine's reading of it gives
/// the table: one column per top-level field of the footer's schema.
[[nodiscard]] Columns parquet_footer_columns(const platform::arrow::ParquetFooter& footer);

/// UNSUPPORTED_FORMAT naming the codec, the first column that uses it and
/// how to rewrite the file, for a file with a column chunk compressed by a
/// codec the engine cannot decode (LZO, the Hadoop-framed LZ4).
[[nodiscard]] Expected<void> refuse_unread_codecs(const platform::arrow::ParquetFooter& footer,
                                                  std::string_view shown);

/// The column list of the Parquet file at `path` (named `shown` in
/// messages) from its footer alone: FILE_NOT_FOUND "Cannot open file: …",
/// UNSUPPORTED_FORMAT "Invalid Parquet file: …", or the codec refusal.
[[nodiscard]] Expected<Columns> read_parquet_columns(const std::string& path,
                                                     std::string_view shown);

/// `read_parquet_columns` through the open file.
[[nodiscard]] Expected<Columns> read_parquet_schema(const ingest::OpenedFile& file,
                                                    std::string_view shown);

/// The record batches of an Arrow IPC file, decoded one at a time as they
/// are asked for: a reader holds the batch it works on, never the file's
/// batches all at once (a small compressed file may decode to gigabytes).
class ArrowIpcBatches {
 public:
  explicit ArrowIpcBatches(platform::arrow::IpcFileReader file) : file_(std::move(file)) {}
  explicit ArrowIpcBatches(platform::arrow::IpcStreamReader stream) : stream_(std::move(stream)) {}

  [[nodiscard]] const std::shared_ptr<const platform::arrow::Schema>& schema() const noexcept;
  /// The next batch, none after the last; INTERNAL_ERROR "Arrow IPC read
  /// error: {}" for one that does not decode.
  [[nodiscard]] Expected<std::optional<platform::arrow::RecordBatch>> next();
  /// Whether a batch follows, read ahead and kept for `next`.
  [[nodiscard]] Expected<bool> has_next();

 private:
  std::optional<platform::arrow::IpcFileReader> file_;
  std::optional<platform::arrow::IpcStreamReader> stream_;
  std::size_t index_ = 0;
  std::optional<platform::arrow::RecordBatch> ahead_;
};

struct OpenedArrowIpc {
  Columns columns;
  ArrowIpcBatches batches;
};

/// Either IPC form ("ARROW1" magic: the file form, else the stream form),
/// its schema read; the batches are decoded as they are taken. The file is
/// mapped, not copied. Messages name it `shown` (the path when empty).
[[nodiscard]] Expected<OpenedArrowIpc> open_arrow_ipc(const std::filesystem::path& path,
                                                      std::string_view shown = {});

/// The file work of a pooled Arrow IPC load: `open_arrow_ipc`, and EMPTY_DATA
/// "Arrow IPC file has no batches" for a file with a schema and no batch.
[[nodiscard]] Expected<OpenedArrowIpc> read_arrow_ipc_file_task(const std::filesystem::path& path,
                                                                std::string_view shown = {});

/// "Cannot read file: {shown} is not a regular file" for anything that is
/// not a regular file, before it is opened (opening a FIFO would wait for a
/// writer).
[[nodiscard]] Expected<void> refuse_non_regular(const std::filesystem::path& path,
                                                std::string_view shown);

/// `path` opened for the server's own read and judged on the descriptor by
/// the engine's rule on private files (a refusal names it `shown`): read
/// through this descriptor.
[[nodiscard]] Expected<ingest::OpenedFile> open_for_reading(const std::filesystem::path& path,
                                                            std::string_view shown);

}  // namespace rurezor::ingest_arrow
