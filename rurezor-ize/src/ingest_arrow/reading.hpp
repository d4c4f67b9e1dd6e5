// The reading routines the columnar loaders and the file inspection share:
// the SQL type that stands for an Arrow type, the column list of a Parquet
// footer or an Arrow IPC file, and the canonical path the engine is told to
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/request.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/schema.hpp"

namespace rurezor::ingest_arrow {

using ingest::Expected;
using schema::Columns;

/// "BOOL", "SMALLINT", "NUMERIC(38, 10)", … ; TEXT for anything without a
/// closer SQL type (UInt8, Decimal32/64, nested types, dictionaries).
[[nodiscard]] std::string arrow_type_sql_name(const platform::arrow::DataType& type);

/// One column per field, in field order: name, SQL type text, nullable.
[[nodiscard]] Columns arrow_schema_columns(const platform::arrow::Schema& schema);

struct ResolvedPath {
  std::string canonical;
  std::uint64_t size = 0;
};

/// Checks that the file exists and is a regular file (a FIFO or a device is
/// refused unopened), and gives its canonical path text and size.
[[nodiscard]] Expected<ResolvedPath> resolve_input_path(std::string_view path);

/// The column list of a Parquet file from its footer alone.
[[nodiscard]] Expected<Columns> read_parquet_schema(std::string_view path);

struct OpenedArrowIpc {
  Columns columns;
  std::vector<platform::arrow::RecordBatch> batches;
};

/// Either IPC form ("ARROW1" magic: the file form, else the stream form),
/// every record batch read. The file is mapped, not copied.
[[nodiscard]] Expected<OpenedArrowIpc> open_arrow_ipc(std::string_view path);

/// The batches as one Arrow IPC stream (schema message, dictionaries and
/// batches in order, end-of-stream marker); EMPTY_DATA "Arrow IPC file has
/// no batches" for an empty list.
[[nodiscard]] Expected<std::vector<std::byte>> encode_ipc_stream(
    std::span<const platform::arrow::RecordBatch> batches);

struct ArrowIpcStream {
  Columns columns;
  std::vector<std::byte> stream;
};

/// The file work of a pooled Arrow IPC load: the file read (either form) and
/// re-encoded as one stream; the batches are released before it returns.
[[nodiscard]] Expected<ArrowIpcStream> read_arrow_ipc_file_task(std::string path);

/// "Cannot read file: …" for anything that is not a regular file, before it
/// is opened (opening a FIFO would wait for a writer).
[[nodiscard]] Expected<void> refuse_non_regular(std::string_view path);

}  // namespace rurezor::ingest_arrow
