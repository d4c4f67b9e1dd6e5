#pragma once

#include <cstdint>

#include "platform/arrow/array.hpp"
#include "platform/arrow/error.hpp"

namespace platform::arrow {

/// Checks that `array` is a well-formed array of `field`'s type: buffer
/// sizes, offsets inside their data, list and union members inside their
/// children, dictionary indices inside the dictionary, strings valid UTF-8.
/// Children were checked when they were built; this checks one level.
ArrowResult<void> check_layout(const Field& field, const ArrayData& array);

/// The number of buffers the columnar format gives an array of this field
/// (a dictionary-encoded field has the buffers of its indices; view types
/// have two plus their variadic data buffers, not counted here).
int layout_buffer_count(const Field& field);

}  // namespace platform::arrow
