// The files an Iceberg table folder holds, from arbitrary bytes: the first
// byte chooses between an Avro container (manifest lists and manifests,
// each record also read as both) and a metadata file's JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iceberg/avro_reader.hpp"
#include "iceberg/manifest_files.hpp"
#include "iceberg/table_metadata.hpp"

namespace ice = orvand::iceberg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)ice::parse_table_metadata(bytes);
    return 0;
  }
  ice::AvroLimits limits;
  limits.max_block_bytes = 1u << 20;
  (void)ice::read_avro_container(
      bytes, [](const ice::AvroHeader&) -> std::expected<void, std::string> { return {}; },
      [](const nlohmann::json& rec) -> std::expected<void, std::string> {
        (void)ice::manifest_ref_of(rec);
        (void)ice::manifest_entry_of(rec);
        return {};
      },
      limits);
  return 0;
}
