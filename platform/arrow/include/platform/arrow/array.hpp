#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/schema.hpp"

namespace platform::arrow {

/// A read-only byte range kept alive by `owner` (a message body, a mapped
/// file, a buffer imported from elsewhere). An absent buffer has no data.
struct Buffer {
  std::shared_ptr<const void> owner;
  const std::byte* data = nullptr;
  std::size_t size = 0;

  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data, size}; }
  [[nodiscard]] bool present() const noexcept { return data != nullptr; }

  /// A buffer owning a copy of `bytes`.
  static Buffer copy_of(std::span<const std::byte> bytes);
};

/// The buffers and children of one array, laid out as the Arrow columnar
/// format lays out its type (the type itself lives on the Field). Arrays
/// decoded by this layer have been checked against their layout: every
/// offset, index and length points inside its buffers.
struct ArrayData {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;
  std::vector<Buffer> buffers;
  std::vector<std::shared_ptr<const ArrayData>> children;
  std::shared_ptr<const ArrayData> dictionary;  // dictionary-encoded fields only
};

struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  std::int64_t length = 0;
  std::vector<std::shared_ptr<const ArrayData>> columns;
};

}  // namespace platform::arrow
