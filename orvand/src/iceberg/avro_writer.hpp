#pragma once
// A small Avro object-container writer: the binary encoding of the values the
// Iceberg manifests need (int, long, string, union index, records by field
// order) and the container framing (magic, metadata, sync marker, one block,
// codec "null").

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvand::iceberg {

/// Appends Avro binary values to a buffer.
class AvroEncoder {
 public:
  void write_long(std::int64_t v);
  void write_int(std::int32_t v) { write_long(v); }
  void write_string(std::string_view s);
  void write_bytes(std::string_view b) { write_string(b); }
  /// The branch index of a union, before the branch's value.
  void write_union_index(std::int64_t i) { write_long(i); }

  [[nodiscard]] const std::string& bytes() const noexcept { return out_; }
  void clear() { out_.clear(); }

 private:
  std::string out_;
};

/// A whole container file: header metadata (avro.schema, avro.codec and the
/// caller's keys), then every record (already encoded, concatenated) in one block.
[[nodiscard]] std::string avro_container(
    std::string_view schema_json, const std::vector<std::pair<std::string, std::string>>& metadata,
    std::size_t record_count, std::string_view encoded_records,
    const std::array<std::uint8_t, 16>& sync);

}  // namespace orvand::iceberg
