#pragma once
// Arrow record batches for the People table that the inserter suites load.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvandb/table_definition.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/stream_writer.hpp"

namespace orvandb::testing {

namespace pa = platform::arrow;

inline pa::Buffer bytes_of(const void* p, std::size_t n) {
  return pa::Buffer::copy_of({static_cast<const std::byte*>(p), n});
}

// (id BIGINT NOT NULL, name TEXT) with `rows` rows starting at `first`.
inline pa::RecordBatch batch_of(std::int64_t first, std::int64_t rows) {
  auto schema = std::make_shared<pa::Schema>();
  pa::Field id;
  id.name = "id";
  id.type = pa::DataType::integer(64, true);
  id.nullable = false;
  pa::Field name;
  name.name = "Name";
  name.type = pa::DataType::of(pa::TypeId::Utf8);
  schema->fields = {id, name};
  std::vector<std::int64_t> ids;
  std::vector<std::int32_t> offsets{0};
  std::string text;
  for (std::int64_t i = 0; i < rows; ++i) {
    ids.push_back(first + i);
    text += 'n';
    text += std::to_string(first + i);
    offsets.push_back(static_cast<std::int32_t>(text.size()));
  }
  pa::RecordBatch b;
  b.schema = schema;
  b.length = rows;
  auto a = std::make_shared<pa::ArrayData>();
  a->length = rows;
  a->buffers = {pa::Buffer{}, bytes_of(ids.data(), ids.size() * 8)};
  auto s = std::make_shared<pa::ArrayData>();
  s->length = rows;
  s->buffers = {pa::Buffer{}, bytes_of(offsets.data(), offsets.size() * 4),
                bytes_of(text.data(), text.size())};
  b.columns = {a, s};
  return b;
}

inline TableDefinition people() {
  using core::types::SqlType;
  TableDefinition t{"People"};
  t.add_column("id", SqlType(SqlType::Kind::BigInt), false);
  t.add_column("Name", SqlType(SqlType::Kind::Text), true);
  return t;
}

// The complete IPC stream of `batches` (schema, batches, end-of-stream
// marker), written as the inserters' peers write it.
inline std::vector<std::byte> stream_of(const std::vector<pa::RecordBatch>& batches) {
  auto stream = pa::encode_stream(batches.front().schema, batches, pa::WriteOptions{64});
  EXPECT_TRUE(stream) << stream.error().message;
  return stream ? std::move(*stream) : std::vector<std::byte>{};
}

}  // namespace orvandb::testing
