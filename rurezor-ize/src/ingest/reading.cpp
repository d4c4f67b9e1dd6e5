/*
 * Turns the schema of a Parquet or Arrow IPC file into SQL columns and opens such files for a
 * load. Parquet columns come from the footer alone, after its codecs are checked, with a type
 * mapping of their own that falls back on the Arrow one. An Arrow file is checked, opened, mapped
 * and then read through whichever of the two IPC readers fits its first bytes. Its batches are
 * decoded later, one for each request, with at most one kept back by a look ahead.
 */
#include "ingest/reading.hpp"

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
        // Unsigned values need the next wider signed type: 16 bits reach 65535, past SMALLINT's
        // 32767, and 32 bits reach 4294967295, past INT.
        if (type.bit_width == 16) return "INT";
        return "BIGINT";
      }
      if (type.bit_width <= 16) return "SMALLINT";
      if (type.bit_width == 32) return "INT";
      return "BIGINT";
    case TypeId::FloatingPoint:
      return "DOUBLE PRECISION";
    case TypeId::Timestamp:
      // Only the presence of a timezone counts here; which zone it is does not reach the SQL type.
      return type.timezone ? "TIMESTAMPTZ" : "TIMESTAMP";
    case TypeId::Date:
      return "DATE";
    case TypeId::Time:
      return "TIME";
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return "BYTEA";
    case TypeId::Decimal:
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
    // A dictionary-encoded field is TEXT whatever its values are. A field
    // of the Null type holds only nulls whatever its flag says (writers
    // mark it not nullable): its column takes them.
    out.push_back({field.name,
                   field.dictionary ? std::string("TEXT") : arrow_type_sql_name(field.type),
                   field.nullable || field.type.id == pa::TypeId::Null});
  }
  return out;
}

namespace {

// Codecs the engine's Parquet reader decodes: the others are refused
// before the engine meets them, inspection and load alike.
bool engine_reads_codec(std::int32_t codec) {
  // Within 0 to 7 the numbers 3 and 5 are left out, and a number outside that range is refused as
  // well.
  return codec == 0 || codec == 1 || codec == 2 || codec == 4 || codec == 6 || codec == 7;
}

// The number of elements in the subtree that starts at elements[i].
std::size_t subtree_size(const std::vector<pa::ParquetSchemaElement>& elements, std::size_t i) {
  // The footer lists its schema tree flat, each parent before its children. For a group with two
  // plain children, end moves from i + 1 to i + 2 to i + 3, so the size is 3; a plain column gives
  // 1. The bound on end stops the walk when a group claims more children than the list holds.
  std::size_t end = i + 1;
  for (std::int32_t k = 0; k < elements[i].num_children && end < elements.size(); ++k)
    end += subtree_size(elements, end);
  return end - i;
}

// The type a Parquet column has once the engine's Parquet reader and the
// canonicalising projection of `external(…)` have read it: integers
// widened (unsigned 8 to SMALLINT, unsigned 64 to NUMERIC(38, 0)), float32
// as REAL, a legacy TIMESTAMP_MILLIS/MICROS annotation without a logical
// type as TIMESTAMP, UUID, JSON, enums and intervals as TEXT, nested
// columns as their JSON text.
std::string parquet_type_sql_name(const pa::Field& field, const pa::ParquetSchemaElement& element) {
  using pa::TypeId;
  const pa::DataType& type = field.type;
  // A repeated top-level field is a list (REPEATED is 2).
  if (element.repetition.value_or(0) == 2) return "TEXT";
  // UUID, and the INTERVAL annotation (converted type 21), are text.
  if (element.logical.kind == pa::ParquetLogicalType::Kind::Uuid ||
      element.converted_type.value_or(-1) == 21)
    return "TEXT";
  switch (type.id) {
    case TypeId::Int:
      if (!type.is_signed) {
        // Differs from the Arrow mapping, which makes this type TEXT: 255 fits SMALLINT.
        if (type.bit_width == 8) return "SMALLINT";
        if (type.bit_width == 16) return "INT";
        if (type.bit_width == 32) return "BIGINT";
        // An unsigned 64-bit value can have 20 digits and pass BIGINT's maximum, which 38 digits
        // hold with room to spare.
        return "NUMERIC(38, 0)";
      }
      return arrow_type_sql_name(type);
    case TypeId::FloatingPoint:
      // The shared mapping would answer DOUBLE PRECISION for every float, so the width has to be
      // told apart here.
      return type.float_precision == pa::FloatPrecision::Double ? "DOUBLE PRECISION" : "REAL";
    case TypeId::Timestamp: {
      // Converted types 9 and 10: TIMESTAMP_MILLIS, TIMESTAMP_MICROS.
      const int converted = element.converted_type.value_or(-1);
      const bool legacy = element.logical.kind == pa::ParquetLogicalType::Kind::None &&
                          (converted == 9 || converted == 10);
      return type.timezone && !legacy ? "TIMESTAMPTZ" : "TIMESTAMP";
    }
    case TypeId::FixedSizeBinary:
      // Without this case a fixed-size binary column would fall through to the shared mapping's
      // default, TEXT.
      return "BYTEA";
    case TypeId::Decimal:
      // Precision 38 still becomes NUMERIC, 39 becomes DOUBLE PRECISION. This must come before the
      // shared mapping, which would write a 256-bit decimal's precision out as it stands.
      if (type.precision > 38) return "DOUBLE PRECISION";
      return arrow_type_sql_name(type);
    default:
      return arrow_type_sql_name(type);
  }
}

}  // namespace

// Walks two lists in step: the top-level fields, and the flat element list in which nested columns
// take several places. Names and nullability come from the field, while the type needs both.
Columns parquet_footer_columns(const pa::ParquetFooter& footer) {
  Columns out;
  out.reserve(footer.arrow_schema.fields.size());
  std::size_t at = 1;  // elements[0] is the root
  for (const auto& field : footer.arrow_schema.fields) {
    // An element list that runs out early ends the columns there instead of reading past it.
    if (at >= footer.elements.size()) break;
    out.push_back({field.name, parquet_type_sql_name(field, footer.elements[at]), field.nullable});
    // Jumps over everything nested in this field. With a root, a plain a, a group b of two and a
    // plain c, the positions are 1, 2 and 5; stepping by one would pair c with a child of b.
    at += subtree_size(footer.elements, at);
  }
  return out;
}

Expected<void> refuse_unread_codecs(const pa::ParquetFooter& footer, std::string_view shown) {
  // The first codec that cannot be read ends the check, so the message names one column even when
  // several are affected. A footer that lists no codecs passes.
  for (const auto& use : footer.codecs) {
    if (engine_reads_codec(use.codec)) continue;
    const std::string codec = pa::parquet_codec_name(use.codec);
    return std::unexpected(
        McpError::make(
            ErrorCode::UnsupportedFormat,
            fmt::format("Parquet file {} is compressed with the {} codec (column \"{}\"), "
                        "which the engine cannot read",
                        shown, codec, use.column))
            .with_suggestion(fmt::format(
                "Rewrite the file with ZSTD, SNAPPY or GZIP compression (or uncompressed), "
                "e.g. pyarrow.parquet.write_table(pyarrow.parquet.read_table(src), dst, "
                "compression='zstd'), then load the new file")));
  }
  return {};
}

Expected<void> refuse_non_regular(const std::filesystem::path& path, std::string_view shown) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes and a dangling one fails here
  // with the system's text. errno is read at once, before another call can change it.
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

Expected<Columns> read_parquet_columns(const std::string& path, std::string_view shown) {
  auto footer = pa::read_parquet_footer_file(path);
  if (!footer) {
    const auto& m = footer.error().message;
    // Only a failure to open counts as a missing file; other footer errors mean that the content
    // is not usable Parquet.
    if (footer.error().kind == pa::ArrowErrorKind::CannotOpen) {
      return std::unexpected(fail(ErrorCode::FileNotFound, fmt::format("Cannot open file: {}", m)));
    }
    return std::unexpected(
        fail(ErrorCode::UnsupportedFormat, fmt::format("Invalid Parquet file: {}", m)));
  }
  if (auto ok = refuse_unread_codecs(*footer, shown); !ok)
    return std::unexpected(std::move(ok).error());
  return parquet_footer_columns(*footer);
}

Expected<Columns> read_parquet_schema(const ingest::OpenedFile& file, std::string_view shown) {
  // Goes through the descriptor rather than the path, so the footer comes from the file already
  // opened even if the path now leads elsewhere. The file must stay open during the call.
  return read_parquet_columns(engine::descriptor_path(file.fd()), shown);
}

const std::shared_ptr<const pa::Schema>& ArrowIpcBatches::schema() const noexcept {
  // Each constructor fills exactly one of the two readers, so the absence of file_ means that
  // stream_ is there.
  return file_ ? file_->schema() : stream_->schema();
}

Expected<std::optional<pa::RecordBatch>> ArrowIpcBatches::next() {
  // The exchange empties ahead_ as it hands the batch over. A plain move would leave the optional
  // engaged, and the next call would return a moved-from batch.
  if (ahead_) return std::exchange(ahead_, std::nullopt);
  auto read_error = [](const pa::ArrowError& e) {
    return fail(ErrorCode::InternalError, fmt::format("Arrow IPC read error: {}", e.message));
  };
  if (file_) {
    if (index_ >= file_->batch_count()) return std::optional<pa::RecordBatch>();
    // The index moves on before the result is known, so a batch that fails to decode is not tried
    // again: the following call asks for the one after it.
    auto batch = file_->read_batch(index_++);
    if (!batch) return std::unexpected(read_error(batch.error()));
    return std::optional<pa::RecordBatch>(std::move(*batch));
  }
  auto batch = stream_->next();
  if (!batch) return std::unexpected(read_error(batch.error()));
  return std::move(*batch);
}

// Decodes the next batch in order to answer, so a decoding error can surface here, and it is then
// not repeated by next. Calling this again before next costs nothing and skips no batch.
Expected<bool> ArrowIpcBatches::has_next() {
  if (ahead_) return true;
  auto batch = next();
  if (!batch) return std::unexpected(std::move(batch).error());
  ahead_ = std::move(*batch);
  return ahead_.has_value();
}

Expected<OpenedArrowIpc> open_arrow_ipc(const std::filesystem::path& path, std::string_view shown) {
  auto fd = open_for_reading(path, shown.empty() ? std::string_view(path.native()) : shown);
  if (!fd) return std::unexpected(std::move(fd).error());
  auto mapped = pa::map_file(engine::descriptor_path(fd->fd()));
  if (!mapped) {
    return std::unexpected(
        fail(ErrorCode::FileNotFound, fmt::format("Cannot open file: {}", mapped.error().message)));
  }
  // Whatever lacks the magic is tried as a stream, so a file that is not Arrow at all is reported
  // as an invalid stream.
  if (pa::has_file_magic(mapped->bytes())) {
    auto reader = pa::IpcFileReader::open(std::move(*mapped));
    if (!reader) {
      return std::unexpected(
          fail(ErrorCode::UnsupportedFormat,
               fmt::format("Invalid Arrow IPC file: {}", reader.error().message)));
    }
    // The columns are copied out before the reader is moved into the batches; the reverse order
    // would read the schema from a moved-from reader.
    auto columns = arrow_schema_columns(*reader->schema());
    return OpenedArrowIpc{std::move(columns), ArrowIpcBatches(std::move(*reader))};
  }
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
  // The batch decoded for this test stays inside file->batches, so the load still receives it
  // first. A batch with no rows counts as a batch; only a file without one is refused.
  auto any = file->batches.has_next();
  if (!any) return std::unexpected(std::move(any).error());
  if (!*any) return std::unexpected(fail(ErrorCode::EmptyData, "Arrow IPC file has no batches"));
  return file;
}

}  // namespace rurezor::ingest_arrow
