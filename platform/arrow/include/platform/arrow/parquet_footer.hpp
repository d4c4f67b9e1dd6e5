#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/error.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow {

/// The logical type annotation of a Parquet schema element.
struct ParquetLogicalType {
  enum class Kind : std::uint8_t {
    None,
    String,
    Map,
    List,
    Enum,
    Decimal,
    Date,
    Time,
    Timestamp,
    Integer,
    Unknown,
    Json,
    Bson,
    Uuid,
    Float16,
    Other
  };
  Kind kind = Kind::None;
  int scale = 0, precision = 0;     // Decimal
  bool adjusted_to_utc = false;     // Time, Timestamp
  TimeUnit unit = TimeUnit::Milli;  // Time, Timestamp
  int bit_width = 0;                // Integer
  bool is_signed = true;            // Integer
};

struct ParquetSchemaElement {
  std::string name;
  std::optional<std::int32_t> physical_type;  // BOOLEAN 0 … FIXED_LEN_BYTE_ARRAY 7
  std::optional<std::int32_t> type_length;
  std::optional<std::int32_t> repetition;  // REQUIRED 0, OPTIONAL 1, REPEATED 2
  std::int32_t num_children = 0;
  std::optional<std::int32_t> converted_type;
  std::optional<std::int32_t> scale, precision, field_id;
  ParquetLogicalType logical;
};

/// A compression codec the file's column chunks use ("UNCOMPRESSED" 0 …
/// "LZ4_RAW" 7), with the first column that uses it.
struct ParquetCodecUse {
  std::int32_t codec = 0;
  std::string column;  // path_in_schema joined by dots
};

/// The name of a Parquet codec number ("SNAPPY", "LZ4", …), or its number
/// as text when the format knows no such codec.
std::string parquet_codec_name(std::int32_t codec);

struct ParquetFooter {
  std::vector<ParquetSchemaElement> elements;  // depth-first, the root first
  std::int64_t num_rows = 0;
  KeyValueMetadata key_value;
  Schema arrow_schema;                  // top-level columns as Arrow fields
  std::vector<ParquetCodecUse> codecs;  // each codec once, in the order first met
};

/// Decodes the Thrift FileMetaData of a footer and derives the Arrow schema.
ArrowResult<ParquetFooter> decode_parquet_metadata(std::span<const std::byte> metadata);

/// Reads the footer of a whole Parquet file held in memory: "PAR1" at both
/// ends, the 4-byte footer length before the trailing magic. An encrypted
/// footer ("PARE") is refused.
ArrowResult<ParquetFooter> read_parquet_footer(std::span<const std::byte> file);

/// Reads only the footer of the Parquet file at `path` (no row group).
ArrowResult<ParquetFooter> read_parquet_footer_file(const std::string& path);

}  // namespace platform::arrow
