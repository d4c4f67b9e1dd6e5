// Decodes arbitrary DataRow bytes by an arbitrary column type and prints
// every decoded value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "orvandb/core/types/value.hpp"

using namespace orvandb::core::types;

namespace {

void print(const Value& v) {
  std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Numeric> || std::is_same_v<T, Date> ||
                      std::is_same_v<T, Timestamp> || std::is_same_v<T, TimestampTz>) {
          volatile std::size_t n = x.to_string().size();
          (void)n;
        }
      },
      v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  // Header: type OID (2 bytes, low bits of the OID table), type modifier
  // (4 bytes), then the row's fields.
  static constexpr std::uint32_t kOids[] = {16,   17,   18,   20,   21,   23,   25,
                                            26,   114,  700,  701,  1042, 1043, 1082,
                                            1083, 1114, 1184, 1186, 1700, 5003, 3802};
  std::uint32_t oid = kOids[data[0] % std::size(kOids)];
  std::int32_t typmod =
      static_cast<std::int32_t>((std::uint32_t{data[2]} << 24) | (std::uint32_t{data[3]} << 16) |
                                (std::uint32_t{data[4]} << 8) | data[5]);
  SqlType type = SqlType::from_oid(oid, typmod);
  volatile std::size_t n = type.to_string().size();
  (void)n;
  std::span<const std::byte> cells(reinterpret_cast<const std::byte*>(data + 6), size - 6);
  auto count = static_cast<std::uint16_t>(data[1]);
  CellCursor cursor(cells, count);
  while (auto cell = cursor.next()) print(decode_value(type, *cell));
  (void)cell_at(cells, count, data[1] / 2);
  // Numerics of any scale the column type can carry.
  if (cells.size() >= 16) {
    auto v = read_numeric(cells.first(16), static_cast<std::uint8_t>(data[1] % 39));
    if (v) print(*v);
  }
  return 0;
}
