#pragma once
// Small builders of arrays for the tests of the columnar layer.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.hpp"

namespace arrow_test {

using namespace platform::arrow;

template <class T>
Buffer values_buffer(const std::vector<T>& v) {
  return Buffer::copy_of(std::as_bytes(std::span(v)));
}

inline Buffer validity_of(const std::vector<bool>& valid, std::int64_t& nulls) {
  std::vector<std::uint8_t> bits((valid.size() + 7) / 8, 0);
  nulls = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i])
      bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    else
      ++nulls;
  }
  if (nulls == 0) return Buffer{};
  return values_buffer(bits);
}

template <class T>
std::shared_ptr<const ArrayData> fixed(const std::vector<std::optional<T>>& in) {
  auto a = std::make_shared<ArrayData>();
  std::vector<T> v;
  std::vector<bool> valid;
  for (const auto& x : in) {
    v.push_back(x.value_or(T{}));
    valid.push_back(x.has_value());
  }
  a->length = static_cast<std::int64_t>(in.size());
  a->buffers.push_back(validity_of(valid, a->null_count));
  a->buffers.push_back(values_buffer(v));
  return a;
}

inline std::shared_ptr<const ArrayData> booleans(const std::vector<std::optional<bool>>& in) {
  auto a = std::make_shared<ArrayData>();
  std::vector<std::uint8_t> bits((in.size() + 7) / 8, 0);
  std::vector<bool> valid;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].value_or(false)) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    valid.push_back(in[i].has_value());
  }
  a->length = static_cast<std::int64_t>(in.size());
  a->buffers.push_back(validity_of(valid, a->null_count));
  a->buffers.push_back(values_buffer(bits));
  return a;
}

inline std::shared_ptr<const ArrayData> strings(const std::vector<std::optional<std::string>>& in) {
  auto a = std::make_shared<ArrayData>();
  std::vector<std::int32_t> offsets{0};
  std::vector<char> data;
  std::vector<bool> valid;
  for (const auto& s : in) {
    if (s) data.insert(data.end(), s->begin(), s->end());
    offsets.push_back(static_cast<std::int32_t>(data.size()));
    valid.push_back(s.has_value());
  }
  a->length = static_cast<std::int64_t>(in.size());
  a->buffers.push_back(validity_of(valid, a->null_count));
  a->buffers.push_back(values_buffer(offsets));
  a->buffers.push_back(values_buffer(data));
  return a;
}

inline std::shared_ptr<const ArrayData> list_of(const std::vector<std::int32_t>& offsets,
                                                std::shared_ptr<const ArrayData> child) {
  auto a = std::make_shared<ArrayData>();
  a->length = static_cast<std::int64_t>(offsets.size()) - 1;
  a->buffers.push_back(Buffer{});
  a->buffers.push_back(values_buffer(offsets));
  a->children.push_back(std::move(child));
  return a;
}

inline std::shared_ptr<const ArrayData> struct_of(
    std::int64_t length, std::vector<std::shared_ptr<const ArrayData>> children) {
  auto a = std::make_shared<ArrayData>();
  a->length = length;
  a->buffers.push_back(Buffer{});
  a->children = std::move(children);
  return a;
}

inline Field field(std::string name, DataType type, bool nullable = true,
                   std::vector<Field> children = {}) {
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.nullable = nullable;
  f.children = std::move(children);
  return f;
}

inline std::vector<std::byte> bytes_of(const std::string& s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

}  // namespace arrow_test
