#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/data_type.hpp"

namespace platform::arrow {

using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

/// How a dictionary-encoded field stores its indices; the field's `type`
/// is then the type of the dictionary's values.
struct DictionaryEncoding {
  std::int64_t id = 0;
  DataType index_type = DataType::integer(32, true);
  bool ordered = false;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  std::optional<DictionaryEncoding> dictionary;
  std::vector<Field> children;
  KeyValueMetadata metadata;
};

struct Schema {
  std::vector<Field> fields;
  KeyValueMetadata metadata;
};

/// "dictionary<values=utf8, indices=int32>" for a dictionary-encoded field,
/// else the type's display name.
std::string field_type_display(const Field& field);

}  // namespace platform::arrow
