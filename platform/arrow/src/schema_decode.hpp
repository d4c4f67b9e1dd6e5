#pragma once

#include "platform/arrow/error.hpp"
#include "platform/arrow/limits.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow::fb {
struct Schema;
}

namespace platform::arrow {

/// Turns a verified Schema flatbuffer into a Schema, checking each type's
/// parameters and children (counts, widths, units) and the caps.
ArrowResult<Schema> schema_from_flatbuffer(const fb::Schema* schema, const ReadLimits& limits);

}  // namespace platform::arrow
