#pragma once

#include <cstdint>
#include <memory>

#include "platform/arrow/array.hpp"
#include "platform/arrow/error.hpp"

// The Arrow C data interface: two plain structs whose layout is a stable ABI
// shared by every producer and consumer of columnar data in one process.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

extern "C" {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
}

#endif  // ARROW_C_DATA_INTERFACE

namespace platform::arrow {

/// Fills `out` with the schema as a struct of its fields (field metadata is
/// not exported). The consumer releases it.
ArrowResult<void> export_schema(const Schema& schema, ArrowSchema* out);

/// Fills `out` with rows [start, start + count) of `batch` as a struct array
/// whose children point into the batch's buffers (no copy); the batch's
/// buffers stay alive until the consumer releases `out`.
ArrowResult<void> export_batch_slice(const RecordBatch& batch, std::int64_t start,
                                     std::int64_t count, ArrowArray* out);

/// Reads a schema exported as a struct of fields. The schema stays owned by
/// the caller.
ArrowResult<Schema> import_schema(const ArrowSchema& schema);

/// Takes over `array` (a struct array of `schema`'s fields) and gives a
/// batch whose buffers point into it, checked as decoded batches are. The
/// array is released when the last buffer goes; `array->release` is null
/// afterwards, also on failure.
ArrowResult<RecordBatch> import_batch(std::shared_ptr<const Schema> schema, ArrowArray* array);

}  // namespace platform::arrow
