/*
 * Presents a bounded queue of Arrow arrays to DuckDB as an Arrow C stream, read by an INSERT on a
 * worker thread. The calls go `open`, `start`, any number of `push`, then `finish`; `abort` or
 * `stop` cuts this short. `push` fills the queue and the engine empties it through `get_next`,
 * each waiting on the other through one mutex and one condition variable. The worker uses the
 * connection while it runs, so the view behind the stream is dropped only after the join.
 */
#include "server/arrow_copy_scan.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <random>

#include "engine/handles.hpp"
#include "sql/quote.hpp"

namespace orvand::server {
namespace {

namespace pa = platform::arrow;

// Slices decoded ahead of the scan, and the bytes of their batches, bounding
// what a copy holds beside the slices the scan's threads convert.
constexpr std::size_t kQueuedSlices = 16;
constexpr std::size_t kQueuedBytes = std::size_t{64} << 20;

}  // namespace

// The stream keeps the address of this object, which must stay in place while the engine may call
// back.
ArrowCopyIn::Scan::Scan(duckdb_connection conn, std::shared_ptr<const pa::Schema> schema)
    : conn_(conn), schema_(std::move(schema)) {
  stream_.get_schema = &Scan::get_schema;
  stream_.get_next = &Scan::get_next;
  stream_.get_last_error = &Scan::get_last_error;
  stream_.release = &Scan::release;
  stream_.private_data = this;
}

// Stopping first joins the worker, so the insert no longer reads the queue or the schemas when
// they are released. The arrays left are those the engine never took.
ArrowCopyIn::Scan::~Scan() {
  stop();
  std::lock_guard lock(mutex_);
  for (auto& [a, bytes] : queue_) {
    if (a.release) a.release(&a);
  }
  for (auto& schema : schemas_) {
    if (schema->release) schema->release(schema.get());
  }
}

// Gives false when the scan cannot be used. The view is created in the current database, and a
// DuckDB transaction can write to only one attached database, so a target in another catalog is
// turned down.
bool ArrowCopyIn::Scan::open(const std::string& catalog) {
  engine::ResultOwner r;
  if (duckdb_query(conn_, "SELECT current_database()", r.out()) != DuckDBSuccess) return false;
  char* current = duckdb_value_varchar(r.get(), 0, 0);
  const bool same = current != nullptr && catalog == current;
  duckdb_free(current);
  if (!same) return false;
  std::random_device seed;
  view_ = fmt::format("orvand_copy_in_{:08x}{:08x}{:08x}", seed(), seed(), seed());
  if (duckdb_arrow_scan(conn_, view_.c_str(), reinterpret_cast<duckdb_arrow_stream>(&stream_)) !=
      DuckDBSuccess) {
    // No view was made, so `drop_view` must find nothing to drop.
    view_.clear();
    return false;
  }
  return true;
}

// The query runs without the mutex, which `push` and `get_next` need meanwhile. `ended_` is set on
// success too, so that a waiting `push` always returns.
void ArrowCopyIn::Scan::start(std::string insert) {
  worker_ = std::thread([this, sql = std::move(insert)]() noexcept {
    std::optional<CopyFailure> outcome;
    bool short_of_memory = false;
    try {
      engine::ResultOwner r;
      if (duckdb_query(conn_, sql.c_str(), r.out()) != DuckDBSuccess) {
        outcome = CopyFailure{{}, duckdb_result_error(r.get()), duckdb_result_error_type(r.get())};
      }
    } catch (...) {
      short_of_memory = true;  // the failure's text could not be kept
    }
    std::lock_guard lock(mutex_);
    engine_failure_ = std::move(outcome);
    short_of_memory_ = short_of_memory;
    ended_ = true;
    changed_.notify_all();
  });
}

// Takes over the array in every case, releasing it on failure. With 40 MiB queued, a batch of 20
// MiB enters and one of 30 MiB waits; one of 100 MiB enters once the queue is empty, since
// otherwise it would wait forever.
std::expected<void, CopyFailure> ArrowCopyIn::Scan::push(ArrowArray array, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return ended_ || aborted_ || queue_.empty() ||
           (queue_.size() < kQueuedSlices && queued_bytes_ + bytes <= kQueuedBytes);
  });
  if (ended_ || aborted_) {
    if (array.release) array.release(&array);
    if (short_of_memory_) return std::unexpected(out_of_memory());
    // An insert that ended without an error while slices still arrive counts as a failure too,
    // since their rows would be lost.
    return std::unexpected(engine_failure_.value_or(
        CopyFailure{{}, "the engine stopped reading the copy", DUCKDB_ERROR_INTERNAL}));
  }
  queue_.emplace_back(array, bytes);
  queued_bytes_ += bytes;
  changed_.notify_all();
  return {};
}

std::expected<void, CopyFailure> ArrowCopyIn::Scan::finish() {
  {
    std::lock_guard lock(mutex_);
    // Closing without aborting lets the engine take the slices still queued before it sees the
    // end.
    closed_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  if (short_of_memory_) return std::unexpected(out_of_memory());
  if (engine_failure_) return std::unexpected(*engine_failure_);
  // The view must not outlive the copy: without the drop the copy fails
  // and its transaction takes the view back with the rows.
  if (!drop_view()) {
    return std::unexpected(
        CopyFailure{{}, "COPY could not remove its scan of the stream", DUCKDB_ERROR_INTERNAL});
  }
  return {};
}

// Only sets flags and wakes the waiters, without joining, so another thread can use it to free a
// blocked `push`.
void ArrowCopyIn::Scan::abort() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  aborted_ = true;
  changed_.notify_all();
}

// Can be repeated, also after `finish`: a worker already joined is skipped.
void ArrowCopyIn::Scan::stop() {
  abort();
  if (worker_.joinable()) {
    worker_.join();
    (void)drop_view();  // in a failed transaction: its rollback drops it
  }
}

CopyFailure ArrowCopyIn::Scan::out_of_memory() {
  return CopyFailure{
      {}, "out of memory: the copy's insert could not go on", DUCKDB_ERROR_OUT_OF_MEMORY};
}

bool ArrowCopyIn::Scan::drop_view() {
  if (view_.empty()) return true;
  engine::ResultOwner r;
  const bool ok = duckdb_query(conn_, ("DROP VIEW " + sql::quote_identifier(view_)).c_str(),
                               r.out()) == DuckDBSuccess;
  // Cleared even when the drop failed, so it is tried once at most.
  view_.clear();
  return ok;
}

int ArrowCopyIn::Scan::get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  Scan& scan = self(s);
  auto owned = std::make_unique<ArrowSchema>();
  if (!pa::export_schema(*scan.schema_, owned.get())) return EINVAL;
  *out = *owned;
  // The engine gets a shallow copy whose release only marks it as released. The memory stays with
  // `schemas_` until the destructor, so the engine's copy must not be used after that.
  out->release = [](ArrowSchema* lent) { lent->release = nullptr; };
  std::lock_guard lock(scan.mutex_);
  scan.schemas_.push_back(std::move(owned));
  return 0;
}

int ArrowCopyIn::Scan::get_next(ArrowArrayStream* s, ArrowArray* out) {
  Scan& scan = self(s);
  std::unique_lock lock(scan.mutex_);
  // With three slices queued at `finish`, three calls hand them out and the fourth reports the
  // end. After an abort the error comes first, even with slices left, so that the insert fails
  // instead of storing part of the rows.
  scan.changed_.wait(lock, [&] { return scan.closed_ || !scan.queue_.empty(); });
  if (scan.aborted_) return ECANCELED;
  if (scan.queue_.empty()) {
    *out = ArrowArray{};  // the end: no release
    return 0;
  }
  *out = scan.queue_.front().first;
  // The array now belongs to the engine, so it leaves the queue without a release; the freed room
  // may let a waiting `push` go on.
  scan.queued_bytes_ -= scan.queue_.front().second;
  scan.queue_.pop_front();
  scan.changed_.notify_all();
  return 0;
}

}  // namespace orvand::server
