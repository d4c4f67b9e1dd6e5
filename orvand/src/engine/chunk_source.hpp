#pragma once
// Where a streaming result's chunks come from. At first the caller fetches
// each chunk itself; once the answer proves large, a thread of its own
// fetches up to kAhead chunks ahead, so the engine makes the next rows
// while the caller encodes and sends the previous ones. Fetching ahead ends
// with `stop` (the caller stops it before it leaves the statement, so no
// other thread touches the result while the statement waits or ends); the
// chunks already fetched stay for `next`. One fetch at a time, by either
// thread: a caller that finds nothing ready while no fetch is in flight
// (the thread not yet running, say: starting one can take milliseconds on
// a busy machine) fetches the next chunk itself rather than wait.

#include <duckdb.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/statement_owner.hpp"

namespace orvand::engine {

class ChunkSource {
 public:
  /// Chunks fetched ahead at most.
  static constexpr std::size_t kAhead = 4;

  ChunkSource() = default;
  ChunkSource(const ChunkSource&) = delete;
  ChunkSource& operator=(const ChunkSource&) = delete;
  ~ChunkSource() { stop(); }

  /// The next chunk of `result`; empty at its end or on failure (the error
  /// is then on the result, and fetching ahead has ended).
  ChunkOwner next(duckdb_result* result);
  /// Fetches ahead from `result` on a thread of its own until `stop`.
  void fetch_ahead(duckdb_result* result);
  /// Ends fetching ahead once the fetch in flight has returned.
  void stop();

 private:
  void run(duckdb_result* result);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChunkOwner> ready_;  // an empty chunk marks the end
  bool stop_ = false;
  bool fetching_ = false;         // a fetch is in flight, on either thread
  bool ended_ = false;            // the end, or a failure, was fetched
  bool short_of_memory_ = false;  // fetching ahead ended for want of memory
  std::thread thread_;
};

}  // namespace orvand::engine
