/*
 * Runs a query as a streaming DuckDB result and writes it out as an Arrow stream, one chunk at a
 * time. The result's column types and names are first turned into one schema, which the writer and
 * the batches then share. Each chunk is exported to a C array, imported against that schema and
 * passed to the writer, whose bytes go through a buffering sink into a temporary file. Engine
 * errors carry an engine type and an empty SQLSTATE, while those found here carry a SQLSTATE and
 * no engine type.
 */
#include "server/arrow_copy_out.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <orvandb/core/protocol/codes.hpp>
#include <random>
#include <system_error>
#include <vector>

#include "engine/handles.hpp"
#include "platform/arrow/c_data.hpp"
#include "platform/arrow/stream_writer.hpp"

namespace orvand::server {
namespace {

namespace state = orvandb::core::protocol::sqlstate;
namespace pa = platform::arrow;

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// Writes through a 1 MiB buffer to a descriptor it owns; the file is removed
// unless `commit` renamed it into place.
class FileSink final : public pa::OutputSink {
 public:
  FileSink(int fd, std::string temp) : fd_(fd), temp_(std::move(temp)) {}
  // The descriptor is still open here when `commit` was not reached or stopped early; a failed
  // rename leaves only the file to remove.
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  pa::ArrowResult<void> write(std::span<const std::byte> bytes) override {
    // Draining first keeps the bytes in order: with 1,000,000 buffered, a write of 100,000 would
    // pass 1,048,576, so the buffer goes out and the new bytes start the next one.
    if (buffer_.size() + bytes.size() > kBuffer) {
      if (auto ok = drain(); !ok) return ok;
    }
    // The buffer is empty by now, as anything it held would have passed the limit with this piece,
    // so a large piece can go straight to the file.
    if (bytes.size() >= kBuffer) return write_all(bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  pa::ArrowResult<void> commit(const std::string& path) {
    if (auto ok = drain(); !ok) return ok;
    // The contents must be on disk before the rename, or a crash could leave the final name on a
    // file with missing data.
    if (::fsync(fd_) != 0) return pa::arrow_fail(errno_text(errno));
    ::close(fd_);
    // Keeps the destructor from closing a number that another thread may have been given since.
    fd_ = -1;
    if (::rename(temp_.c_str(), path.c_str()) != 0) return pa::arrow_fail(errno_text(errno));
    committed_ = true;
    return {};
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  pa::ArrowResult<void> drain() {
    auto ok = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  // `write` may take fewer bytes than asked: of 10 bytes, a first call that takes 4 leaves the
  // loop to send the other 6. An interrupted call is repeated.
  pa::ArrowResult<void> write_all(const std::byte* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return pa::arrow_fail(errno_text(errno));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  int fd_;
  std::string temp_;
  std::vector<std::byte> buffer_;
  bool committed_ = false;
};

CopyFailure io_failure(const std::string& path, const std::string& why) {
  return CopyFailure{std::string(state::kIoError),
                     fmt::format("could not write file \"{}\": {}", path, why), std::nullopt};
}

CopyFailure engine_error(const engine::ErrorDataOwner& e) {
  return CopyFailure{{}, duckdb_error_data_message(e.get()), duckdb_error_data_error_type(e.get())};
}

}  // namespace

std::expected<std::uint64_t, CopyFailure> copy_query_to_arrow_stream(
    duckdb_connection conn, const std::string& sql, const std::string& path,
    const std::function<std::string(const char*)>& column_name, const std::atomic<bool>& cancel) {
  engine::PreparedOwner stmt;
  if (duckdb_prepare(conn, sql.c_str(), stmt.out()) != DuckDBSuccess) {
    const char* e = duckdb_prepare_error(stmt.get());
    return std::unexpected(CopyFailure{{}, e ? e : "prepare failed", DUCKDB_ERROR_PARSER});
  }
  engine::ResultOwner result;
  // Rows are computed as chunks are fetched, so the result need not fit in memory, but an error
  // may show up only in the fetch loop.
  if (duckdb_execute_prepared_streaming(stmt.get(), result.out()) != DuckDBSuccess) {
    return std::unexpected(
        CopyFailure{{}, duckdb_result_error(result.get()), duckdb_result_error_type(result.get())});
  }
  const idx_t n = duckdb_column_count(result.get());
  std::vector<engine::LogicalTypeOwner> owned_types;
  std::vector<duckdb_logical_type> types;
  std::vector<std::string> names;
  for (idx_t i = 0; i < n; ++i) {
    // `types` borrows its handles from `owned_types`, which must therefore live until the schema
    // is converted.
    types.push_back(owned_types.emplace_back(duckdb_column_logical_type(result.get(), i)).get());
    const char* name = duckdb_column_name(result.get(), i);
    names.push_back(column_name(name ? name : ""));
  }
  // Taken only once `names` is complete: growing that vector moves its strings and could leave
  // earlier pointers dangling.
  std::vector<const char*> name_ptrs;
  for (const auto& s : names) name_ptrs.push_back(s.c_str());
  engine::ArrowOptionsOwner options;
  duckdb_connection_get_arrow_options(conn, options.out());
  ArrowSchema c_schema{};
  {
    const engine::ErrorDataOwner e(
        duckdb_to_arrow_schema(options.get(), types.data(), name_ptrs.data(), n, &c_schema));
    if (e && duckdb_error_data_has_error(e.get())) return std::unexpected(engine_error(e));
  }
  owned_types.clear();
  auto schema = pa::import_schema(c_schema);
  // Released on both outcomes of the import, hence before the check below.
  if (c_schema.release) c_schema.release(&c_schema);
  if (!schema) {
    return std::unexpected(
        CopyFailure{std::string(state::kFeatureNotSupported),
                    "cannot write the result as Arrow: " + schema.error().message, std::nullopt});
  }
  auto shared = std::make_shared<const pa::Schema>(std::move(*schema));

  std::random_device rd;
  // Beside the target, so that the rename stays within one file system: "/data/q.arrow" may be
  // written as "/data/q.arrow.00001a2b.tmp".
  const std::string temp = fmt::format("{}.{:08x}.tmp", path, rd());
  // O_EXCL makes the open fail if the name is taken instead of writing into that file. The 0600
  // mode stays with the file after the rename.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_failure(path, errno_text(errno)));
  // Owns the descriptor and the temporary file from here on, so the early returns below need no
  // cleanup. Declared before the writer, which refers to it, and so destroyed after it.
  FileSink sink{fd, temp};
  auto writer = pa::StreamWriter::open(sink, shared);
  if (!writer) return std::unexpected(io_failure(path, writer.error().message));
  std::uint64_t rows = 0;
  while (true) {
    if (cancel.load()) {
      return std::unexpected(CopyFailure{std::string(state::kQueryCanceled),
                                         "canceling statement due to user request", std::nullopt});
    }
    engine::ChunkOwner chunk{duckdb_fetch_chunk(*result.get())};
    if (!chunk.get()) {
      // A null chunk means either the end of the rows or a failed query; only the error text tells
      // them apart.
      if (const char* err = duckdb_result_error(result.get())) {
        return std::unexpected(CopyFailure{{}, err, duckdb_result_error_type(result.get())});
      }
      break;
    }
    ArrowArray array{};
    const engine::ErrorDataOwner ce(duckdb_data_chunk_to_arrow(options.get(), chunk.get(), &array));
    if (ce && duckdb_error_data_has_error(ce.get())) {
      // A failed conversion may already have filled the array, which will not reach the import
      // below.
      if (array.release) array.release(&array);
      return std::unexpected(engine_error(ce));
    }
    auto batch = pa::import_batch(shared, &array);
    if (!batch) {
      return std::unexpected(
          CopyFailure{std::string(state::kFeatureNotSupported),
                      "cannot write the result as Arrow: " + batch.error().message, std::nullopt});
    }
    if (auto ok = writer->write_batch(*batch); !ok)
      return std::unexpected(io_failure(path, ok.error().message));
    rows += static_cast<std::uint64_t>(batch->length);
  }
  // Must come before `commit`, which flushes what the writer has put in the sink's buffer.
  if (auto ok = writer->finish(); !ok) return std::unexpected(io_failure(path, ok.error().message));
  if (auto ok = sink.commit(path); !ok)
    return std::unexpected(io_failure(path, ok.error().message));
  return rows;
}

}  // namespace orvand::server
