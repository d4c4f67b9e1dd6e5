// Many rows of a `query` answer written on several threads while the engine
// is still sending: each chunk of rows is written by a worker thread into a
// text of its own as soon as it has arrived, and the texts become pieces of
// the answer in the order of their chunks once the last has been written,
// so that the answer is the same bytes as rows written one after the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "answers/escaped_rows.hpp"
#include "orvandb/result_set.hpp"

namespace rurezor::engine {

/// Rows per wire chunk of a result written this way: a chunk is the work of
/// one thread at a time.
inline constexpr std::size_t kEscapedChunkRows = 256;
/// Most threads writing rows, besides the one reading the result.
inline constexpr std::size_t kEscapedRowWorkers = 7;

/// Writes rows as `EscapedRowWriter::append` does, one chunk at a time.
/// A chunk that arrives while no thread has been started and has fewer
/// rows than `kEscapedChunkRows` (a small result's only chunk) is written at
/// once on the calling thread; every other chunk goes to a worker thread.
/// The calling thread starts the first worker, or wakes one when none is
/// awake; a worker that takes a chunk while others wait behind it wakes or
/// starts one more. Memory: the text of the rows given and, until each is
/// written, their chunks.
class EscapedRowWorkers {
 public:
  /// Rows go to the last piece of `out` (one is added when there is none)
  /// or into pieces of their own.
  EscapedRowWorkers(EscapedRowWriter writer, std::vector<std::string>& out,
                    EscapedRowsCount& count);
  EscapedRowWorkers(const EscapedRowWorkers&) = delete;
  EscapedRowWorkers& operator=(const EscapedRowWorkers&) = delete;
  /// Tells the workers to leave (chunks not written yet are dropped)
  /// without waiting for them: a worker started late may not have begun to
  /// run, and it shares nothing with this object but the state below.
  ~EscapedRowWorkers();

  /// Writes, or hands on, rows [0, `take`) of `chunk`.
  void add(orvandb::Chunk chunk, std::size_t take);
  /// Waits for every chunk, adds their texts to the answer's pieces in
  /// order and completes the count. A failure of a worker (no memory) is
  /// thrown here.
  void finish();

 private:
  // One chunk handed on and, once written, its text.
  struct Piece {
    orvandb::Chunk chunk;
    std::size_t take = 0;
    std::string text;
    EscapedRowsCount count;  // starts where the rows before it leave it
    std::exception_ptr failed;
    bool done = false;  // written
  };

  // Another thread's help asked for.
  enum class Help : std::uint8_t { None, Wake, Start };

  // What the workers share with this object; the last of them lets it go.
  struct State {
    explicit State(EscapedRowWriter w) : writer(std::move(w)) {}
    const EscapedRowWriter writer;  // each worker writes with a copy of its own
    std::mutex mutex;
    std::condition_variable wake;  // a piece to write, or the end
    std::condition_variable done;  // a piece written
    std::deque<Piece> pieces;      // in chunk order; never moved
    std::size_t next = 0;          // the first piece no worker has taken
    std::size_t written = 0;       // pieces written
    std::size_t idle = 0;          // workers waiting for a piece
    std::size_t waking = 0;        // idle workers woken that have not yet run
    std::size_t started = 0;       // workers started
    bool stopping = false;

    // With the lock held: an idle worker woken, or one more started, while
    // pieces wait that no worker has taken.
    Help recruit();
    // With the lock held: an idle worker not yet woken, woken.
    Help wake_one();
  };

  static void work(const std::shared_ptr<State>& state);
  // Without the lock: carries out what `recruit` or `wake_one` asked for.
  static void call_in(const std::shared_ptr<State>& state, Help help);

  EscapedRowWriter writer_;  // for rows written on the calling thread
  std::vector<std::string>& out_;
  EscapedRowsCount& count_;
  std::size_t given_ = 0;                   // rows added so far, written or handed on
  std::size_t freed_ = 0;                   // pieces before this one have had their rows let go
  std::vector<orvandb::Chunk> letting_go_;  // their rows, let go after the lock
  std::shared_ptr<State> state_;
};

}  // namespace rurezor::engine
