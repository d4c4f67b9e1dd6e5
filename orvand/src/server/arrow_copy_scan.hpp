#pragma once

#include <duckdb.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/arrow/c_data.hpp"
#include "server/arrow_copy_in.hpp"

// The Arrow C stream interface, as DuckDB's Arrow scan reads it.
#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
extern "C" struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
#endif  // ARROW_C_STREAM_INTERFACE

namespace orvand::server {

// The parallel road: the decoded batches, sliced, wait in a bounded queue
// that an Arrow C stream hands to DuckDB's Arrow scan; an INSERT … SELECT
// over a view of that scan runs on a thread of its own, on the session's
// connection and so in its transaction, while the session thread keeps
// reading and decoding. DuckDB numbers the arrays as the stream gives them
// and its ordered insert keeps the rows in that order whatever thread
// converts them. The session thread touches the connection only before the
// INSERT starts and after it ended.
class ArrowCopyIn::Scan {
 public:
  Scan(duckdb_connection conn, std::shared_ptr<const platform::arrow::Schema> schema);
  ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // Makes the view over the stream, in the target's database (DuckDB puts
  // it in the current one, and one transaction writes to one database);
  // false where it cannot (the copy then appends on the session thread).
  bool open(const std::string& catalog);

  void start(std::string insert);

  // Queues one slice, of about `bytes`, for the scan; waits while the
  // queue is full. The engine's error once the INSERT ended early.
  std::expected<void, CopyFailure> push(ArrowArray array, std::size_t bytes);

  // The end of the stream: waits for the INSERT to store every row.
  std::expected<void, CopyFailure> finish();

  // The copy is abandoned: the scan ends in an error and a push waiting
  // for room returns. Callable from any thread; the connection is not
  // touched.
  void abort();

  // The copy failed or was abandoned: the scan ends in an error, so the
  // INSERT stores nothing, and the caller's transaction rolls back.
  void stop();

  [[nodiscard]] const std::string& view() const { return view_; }

 private:
  static CopyFailure out_of_memory();
  bool drop_view();

  static Scan& self(ArrowArrayStream* s) { return *static_cast<Scan*>(s->private_data); }
  // The engine does not release every schema it asks for, so the scan
  // keeps each one and hands out a view whose release only marks it taken;
  // the scan frees them when it ends, after the engine is done with it.
  static int get_schema(ArrowArrayStream* s, ArrowSchema* out);
  static int get_next(ArrowArrayStream* s, ArrowArray* out);
  static const char* get_last_error(ArrowArrayStream*) { return "the copy stopped"; }
  static void release(ArrowArrayStream* s) { s->release = nullptr; }

  duckdb_connection conn_;
  std::shared_ptr<const platform::arrow::Schema> schema_;
  ArrowArrayStream stream_{};
  std::string view_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<ArrowArray, std::size_t>> queue_;
  std::vector<std::unique_ptr<ArrowSchema>> schemas_;  // every schema handed out
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  bool short_of_memory_ = false;  // the INSERT failed, and so did keeping its error
  std::optional<CopyFailure> engine_failure_;
};

}  // namespace orvand::server
