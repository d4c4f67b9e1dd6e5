/*
 * Opens columnar files and turns their Arrow schemas into SQL column lists. The footer reader and
 * the mapping are given a path made from an open descriptor, so that descriptor must stay open
 * while they use it. The batches of an Arrow IPC file are then pulled one at a time through
 * ArrowIpcBatches, which hides whether the file or the stream form lies behind it and can hold one
 * batch read ahead.
 */
#include "ingest_arrow/reading.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/session_reads.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "platform/arrow/parquet_footer.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::ingest_arrow {
namespace {

using errors::ErrorCode;
using errors::McpError;
namespace pa = platform::arrow;

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

McpError fail(ErrorCode code, std::string message) {
  return McpError::make(code, std::move(message));
}

}  // namespace

std::string arrow_type_sql_name(const pa::DataType& type) {
  using pa::TypeId;
  switch (type.id) {
    case TypeId::Boolean:
      return "BOOL";
    case TypeId::Int:
      if (!type.is_signed) {
        if (type.bit_width == 8) return "TEXT";
        // A 16-bit unsigned value reaches 65535, past the 32767 of SMALLINT, so it takes INT. A
        // 32-bit one passes the limit of INT in the same way and takes BIGINT.
        if (type.bit_width == 16) return "INT";
        return "BIGINT";
      }
      if (type.bit_width <= 16) return "SMALLINT";
      if (type.bit_width == 32) return "INT";
      return "BIGINT";
    case TypeId::FloatingPoint:
      return "DOUBLE PRECISION";
    case TypeId::Timestamp:
      return type.timezone ? "TIMESTAMPTZ" : "TIMESTAMP";
    case TypeId::Date:
      return "DATE";
    case TypeId::Time:
      return "TIME";
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return "BYTEA";
    case TypeId::Decimal:
      // A 128-bit decimal of precision 10 and scale 2 gives "NUMERIC(10, 2)"; the other widths
      // fall to TEXT.
      if (type.bit_width == 128 || type.bit_width == 256) {
        return fmt::format("NUMERIC({}, {})", static_cast<unsigned>(type.precision), type.scale);
      }
      return "TEXT";
    default:
      return "TEXT";
  }
}

Columns arrow_schema_columns(const pa::Schema& schema) {
  Columns out;
  out.reserve(schema.fields.size());
  for (const auto& field : schema.fields) {
    // A dictionary-encoded field is TEXT whatever its values are.
    out.push_back({field.name,
                   field.dictionary ? std::string("TEXT") : arrow_type_sql_name(field.type),
                   field.nullable});
  }
  return out;
}

Expected<void> refuse_non_regular(const std::filesystem::path& path, std::string_view shown) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(ingest::cannot_read_file(errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        ingest::cannot_read_file(fmt::format("{} is not a regular file", shown)));
  }
  return {};
}

Expected<ingest::OpenedFile> open_for_reading(const std::filesystem::path& path,
                                              std::string_view shown) {
  if (auto ok = refuse_non_regular(path, shown); !ok) return std::unexpected(std::move(ok).error());
  auto file = ingest::OpenedFile::open(path, shown);
  if (!file) return std::unexpected(ingest::cannot_read_file(file.error()));
  return std::move(*file);
}

Expected<Columns> read_parquet_schema(const ingest::OpenedFile& file) {
  auto footer = pa::read_parquet_footer_file(engine::descriptor_path(file.fd()));
  if (!footer) {
    const auto& m = footer.error().message;
    // Only the start of the reader's message tells a failed open from a bad footer. If that
    // wording changed, the error would become UnsupportedFormat instead of FileNotFound.
    if (m.starts_with("cannot open ")) {
      return std::unexpected(fail(ErrorCode::FileNotFound, fmt::format("Cannot open file: {}", m)));
    }
    return std::unexpected(
        fail(ErrorCode::UnsupportedFormat, fmt::format("Invalid Parquet file: {}", m)));
  }
  return arrow_schema_columns(footer->arrow_schema);
}

const std::shared_ptr<const pa::Schema>& ArrowIpcBatches::schema() const noexcept {
  return file_ ? file_->schema() : stream_->schema();
}

Expected<std::optional<pa::RecordBatch>> ArrowIpcBatches::next() {
  // std::exchange also empties ahead_, so a batch read by has_next is handed out once. A plain
  // move would leave the optional engaged, and the next call would return a moved-from batch.
  if (ahead_) return std::exchange(ahead_, std::nullopt);
  auto read_error = [](const pa::ArrowError& e) {
    return fail(ErrorCode::InternalError, fmt::format("Arrow IPC read error: {}", e.message));
  };
  if (file_) {
    if (index_ >= file_->batch_count()) return std::optional<pa::RecordBatch>();
    // The index moves on even when the read fails, so a further call would try the following
    // batch.
    auto batch = file_->read_batch(index_++);
    if (!batch) return std::unexpected(read_error(batch.error()));
    return std::optional<pa::RecordBatch>(std::move(*batch));
  }
  auto batch = stream_->next();
  if (!batch) return std::unexpected(read_error(batch.error()));
  return std::move(*batch);
}

Expected<bool> ArrowIpcBatches::has_next() {
  if (ahead_) return true;
  auto batch = next();
  if (!batch) return std::unexpected(std::move(batch).error());
  // At the end of the batches this stores an empty optional, so a later call asks next again.
  // While a batch is held, repeated calls neither read nor lose anything.
  ahead_ = std::move(*batch);
  return ahead_.has_value();
}

Expected<OpenedArrowIpc> open_arrow_ipc(const std::filesystem::path& path, std::string_view shown) {
  // Without a shown name, messages use the path itself; the view points into path, which outlives
  // the call.
  auto fd = open_for_reading(path, shown.empty() ? std::string_view(path.native()) : shown);
  if (!fd) return std::unexpected(std::move(fd).error());
  auto mapped = pa::map_file(engine::descriptor_path(fd->fd()));
  if (!mapped) {
    return std::unexpected(
        fail(ErrorCode::FileNotFound, fmt::format("Cannot open file: {}", mapped.error().message)));
  }
  if (pa::has_file_magic(mapped->bytes())) {
    auto reader = pa::IpcFileReader::open(std::move(*mapped));
    if (!reader) {
      return std::unexpected(
          fail(ErrorCode::UnsupportedFormat,
               fmt::format("Invalid Arrow IPC file: {}", reader.error().message)));
    }
    // The columns are taken before the reader is moved into ArrowIpcBatches on the next line.
    auto columns = arrow_schema_columns(*reader->schema());
    return OpenedArrowIpc{std::move(columns), ArrowIpcBatches(std::move(*reader))};
  }
  // Bytes without the file magic are tried as a stream, so a file of neither form is reported as
  // an invalid stream.
  auto reader = pa::IpcStreamReader::open(std::move(*mapped));
  if (!reader) {
    return std::unexpected(
        fail(ErrorCode::UnsupportedFormat,
             fmt::format("Invalid Arrow IPC stream: {}", reader.error().message)));
  }
  auto columns = arrow_schema_columns(*reader->schema());
  return OpenedArrowIpc{std::move(columns), ArrowIpcBatches(std::move(*reader))};
}

Expected<OpenedArrowIpc> read_arrow_ipc_file_task(const std::filesystem::path& path,
                                                  std::string_view shown) {
  auto file = open_arrow_ipc(path, shown);
  if (!file) return std::unexpected(std::move(file).error());
  // Decodes the first batch to learn whether there is one. It stays in ahead_, so the caller's
  // first next still returns it; later batches are not decoded here and can still fail.
  auto any = file->batches.has_next();
  if (!any) return std::unexpected(std::move(any).error());
  if (!*any) return std::unexpected(fail(ErrorCode::EmptyData, "Arrow IPC file has no batches"));
  return file;
}

}  // namespace rurezor::ingest_arrow
