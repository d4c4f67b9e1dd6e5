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
//
// Stopping waits only for a fetch in flight, never for the thread itself:
// a thread that has not begun to run by then finds itself stopped when it
// does and leaves without touching the result. It shares nothing with the
// source but the state below, which the last of the two lets go.

#include <duckdb.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/handles.hpp"

namespace orvand::engine {

class ChunkSource {
 public:
  /// Chunks fetched ahead at most.
  static constexpr std::size_t kAhead = 4;

  ChunkSource() : state_(std::make_shared<State>()) {}
  ChunkSource(const ChunkSource&) = delete;
  ChunkSource& operator=(const ChunkSource&) = delete;
  /// Stops fetching ahead; the chunks not taken go with the source.
  ~ChunkSource();

  /// The next chunk of `result`; empty at its end or on failure (the error
  /// is then on the result, and fetching ahead has ended).
  ChunkOwner next(duckdb_result* result);
  /// Fetches ahead from `result` on a thread of its own until `stop`.
  void fetch_ahead(duckdb_result* result);
  /// Ends fetching ahead once the fetch in flight has returned.
  void stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ChunkOwner> ready;  // an empty chunk marks the end
    std::uint64_t run = 0;         // the fetching thread's turn; a stop ends it
    bool fetching = false;         // a fetch is in flight, on either thread
    bool ended = false;            // the end, or a failure, was fetched
    bool short_of_memory = false;  // fetching ahead ended for want of memory
  };

  static void run(const std::shared_ptr<State>& state, std::uint64_t turn, duckdb_result* result);

  std::shared_ptr<State> state_;
  bool ahead_ = false;  // a thread fetches ahead (until `stop`)
};

}  // namespace orvand::engine
