/*
 * Assembles an Avro container in memory from records that arrive already encoded. The metadata map
 * and the block's two leading numbers go through an AvroEncoder, while the magic, the sync marker
 * and the record bytes are appended as they are. The same 16 sync bytes end the header and the
 * block.
 */
#include "iceberg/avro_writer.hpp"

#include "iceberg/avro_encoding.hpp"

namespace orvand::iceberg {

void AvroEncoder::write_long(std::int64_t v) {
  avro::append_long(out_, v);
}

void AvroEncoder::write_string(std::string_view s) {
  write_long(static_cast<std::int64_t>(s.size()));
  out_.append(s);
}

std::string avro_container(std::string_view schema_json,
                           const std::vector<std::pair<std::string, std::string>>& metadata,
                           std::size_t record_count, std::string_view encoded_records,
                           const std::array<std::uint8_t, 16>& sync) {
  AvroEncoder header;
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("avro.schema", std::string(schema_json));
  all.emplace_back("avro.codec", "null");
  for (const auto& kv : metadata) all.push_back(kv);
  // A map is a count, that many pairs, then a zero count; two caller keys make this count 4.
  header.write_long(static_cast<std::int64_t>(all.size()));
  for (const auto& [k, v] : all) {
    header.write_string(k);
    header.write_bytes(v);
  }
  header.write_long(0);  // end of the metadata map
  std::string out(avro::kMagic);
  out += header.bytes();
  out.append(reinterpret_cast<const char*>(sync.data()), sync.size());
  // Without records the container ends after the header's marker, with no block at all.
  if (record_count > 0) {
    AvroEncoder block;
    block.write_long(static_cast<std::int64_t>(record_count));
    block.write_long(static_cast<std::int64_t>(encoded_records.size()));
    out += block.bytes();
    out.append(encoded_records);
    out.append(reinterpret_cast<const char*>(sync.data()), sync.size());
  }
  return out;
}

}  // namespace orvand::iceberg
