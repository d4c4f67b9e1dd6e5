/*
 * Turns DuckDB result chunks into Arrow IPC stream bytes. open_result_parts derives the Arrow
 * schema from the result's column types, and ArrowParts then converts each chunk to an Arrow
 * array, imports it as a batch and writes it to a text buffer that take empties. The writer is
 * opened by the first add or end_stream and dropped when a stream ends, so one object can write
 * several streams in turn. The end marker also lands in the buffer, so a take must follow
 * end_stream.
 */
#include "grpc/result_parts.hpp"

#include <optional>
#include <vector>

#include "engine/handles.hpp"
#include "platform/arrow/c_data.hpp"
#include "platform/arrow/stream_writer.hpp"

namespace orvand::grpc_service {

namespace arrow = platform::arrow;

namespace {

// Appends the writer's bytes to a text buffer that `take` hands out whole.
class TextSink final : public arrow::OutputSink {
 public:
  arrow::ArrowResult<void> write(std::span<const std::byte> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string out;
};

// Copies the message into a string, because DuckDB's text belongs to the error object and goes
// away with it.
std::string error_text(const engine::ErrorDataOwner& error) {
  return duckdb_error_data_message(error.get());
}

class ArrowParts final : public ResultParts {
 public:
  ArrowParts(engine::ArrowOptionsOwner options, std::shared_ptr<const arrow::Schema> schema)
      : options_(std::move(options)), schema_(std::move(schema)) {}

  std::expected<void, std::string> add(duckdb_data_chunk chunk) override {
    if (auto opened = open(); !opened) return opened;
    // A part is about as large as the one before: room for it up front
    // spares the copies of a growing buffer.
    if (sink_.out.empty()) sink_.out.reserve(last_part_ + last_part_ / 8);
    // Zeroed so that a null release callback shows that the conversion left nothing to free.
    ArrowArray array{};
    const engine::ErrorDataOwner error(duckdb_data_chunk_to_arrow(options_.get(), chunk, &array));
    if (duckdb_error_data_has_error(error.get())) {
      if (array.release) array.release(&array);
      return std::unexpected(error_text(error));
    }
    auto batch = arrow::import_batch(schema_, &array);
    if (!batch) return std::unexpected(batch.error().message);
    if (auto w = writer_->write_batch(*batch); !w) return std::unexpected(w.error().message);
    return {};
  }

  std::expected<void, std::string> end_stream() override {
    // A result without rows is still a stream: its schema, then its end.
    if (auto opened = open(); !opened) return opened;
    auto done = writer_->finish();
    // Dropped even when finish failed, so the next add opens a new writer and does not go on with
    // this one.
    writer_.reset();
    if (!done) return std::unexpected(done.error().message);
    return {};
  }

  std::string take() override {
    std::string part = std::exchange(sink_.out, {});
    // An empty take keeps the earlier size as the estimate. After a part of 8000 bytes the next
    // buffer reserves 8000 + 1000 = 9000.
    if (!part.empty()) last_part_ = part.size();
    return part;
  }

 private:
  std::expected<void, std::string> open() {
    if (writer_) return {};
    auto writer = arrow::StreamWriter::open(sink_, schema_);
    if (!writer) return std::unexpected(writer.error().message);
    writer_.emplace(std::move(*writer));
    return {};
  }

  engine::ArrowOptionsOwner options_;
  std::shared_ptr<const arrow::Schema> schema_;
  TextSink sink_;
  std::size_t last_part_ = 0;
  // Declared after sink_ and so destroyed before it, while the sink it was opened on still exists.
  std::optional<arrow::StreamWriter> writer_;
};

}  // namespace

std::expected<std::unique_ptr<ResultParts>, std::string> open_result_parts(
    duckdb_result& result, const std::vector<std::string>& names) {
  engine::ArrowOptionsOwner options(duckdb_result_get_arrow_options(&result));
  const idx_t count = duckdb_column_count(&result);
  // Owns the type handles that types lists as raw values; it has to live until the schema call
  // below is done.
  std::vector<engine::LogicalTypeOwner> owned;
  std::vector<duckdb_logical_type> types;
  std::vector<const char*> name_ptrs;
  for (idx_t i = 0; i < count; ++i) {
    types.push_back(owned.emplace_back(duckdb_column_logical_type(&result, i)).get());
    // Borrows the caller's strings, so names needs at least count entries.
    name_ptrs.push_back(names[i].c_str());
  }
  ArrowSchema c_schema{};
  const engine::ErrorDataOwner error(
      duckdb_to_arrow_schema(options.get(), types.data(), name_ptrs.data(), count, &c_schema));
  if (duckdb_error_data_has_error(error.get())) return std::unexpected(error_text(error));
  auto schema = arrow::import_schema(c_schema);
  // Released before the import is checked, so the failing path frees it too.
  if (c_schema.release) c_schema.release(&c_schema);
  if (!schema) return std::unexpected(schema.error().message);
  return std::make_unique<ArrowParts>(std::move(options),
                                      std::make_shared<const arrow::Schema>(std::move(*schema)));
}

}  // namespace orvand::grpc_service
