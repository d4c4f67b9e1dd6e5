#pragma once
// A small Avro object-container reader for the Iceberg manifests: the
// writer's schema from the header, null and deflate blocks, and every record
// decoded by that schema into JSON (unions as their branch's value, bytes and
// fixed as strings of raw bytes, enums as their symbol).
//
// Every file is untrusted: schema size and nesting, block sizes, the
// inflated size of a block and the work per block are bounded, and any
// violation is an error text, never a crash.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvand::iceberg {

/// A writer's schema resolved into a table of nodes (named types refer to
/// their node by index, so recursive records need no special case).
class AvroSchema {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Int,
    Long,
    Float,
    Double,
    Bytes,
    String,
    Record,
    Enum,
    Array,
    Map,
    Union,
    Fixed
  };
  struct Node {
    Kind kind = Kind::Null;
    std::vector<std::string> names;     // record field names, enum symbols
    std::vector<std::size_t> children;  // record fields, union branches, array/map items
    std::size_t fixed_size = 0;
  };

  [[nodiscard]] static std::expected<AvroSchema, std::string> parse(std::string_view json_text);

  [[nodiscard]] const Node& node(std::size_t i) const { return nodes_[i]; }
  [[nodiscard]] std::size_t root() const noexcept { return root_; }

 private:
  friend class AvroSchemaBuilder;
  std::vector<Node> nodes_;
  std::size_t root_ = 0;
};

struct AvroLimits {
  std::size_t max_block_bytes = 64u << 20;  // compressed or inflated
  std::size_t max_metadata_entries = 1024;
};

/// The header of a container: its metadata map (avro.schema, avro.codec and
/// the writer's own keys).
struct AvroHeader {
  std::map<std::string, std::string> metadata;
};

using AvroRecordSink = std::function<std::expected<void, std::string>(const nlohmann::json&)>;

/// Decodes the whole container in `bytes`, calling `on_header` once and
/// `on_record` for each record in order; the first error (the file's or a
/// callback's) ends the read.
[[nodiscard]] std::expected<void, std::string> read_avro_container(
    std::string_view bytes,
    const std::function<std::expected<void, std::string>(const AvroHeader&)>& on_header,
    const AvroRecordSink& on_record, const AvroLimits& limits = {});

}  // namespace orvand::iceberg
