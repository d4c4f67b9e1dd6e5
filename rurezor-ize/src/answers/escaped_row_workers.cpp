#include "answers/escaped_row_workers.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace rurezor::engine {

EscapedRowWorkers::EscapedRowWorkers(EscapedRowWriter writer, std::vector<std::string>& out,
                                     EscapedRowsCount& count)
    : writer_(writer),
      out_(out),
      count_(count),
      state_(std::make_shared<State>(std::move(writer))) {
  if (out_.empty()) out_.emplace_back();
}

EscapedRowWorkers::~EscapedRowWorkers() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void EscapedRowWorkers::add(orvandb::Chunk chunk, std::size_t take) {
  take = std::min(take, chunk.size());
  if (take == 0) return;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.started == 0 && take < kEscapedChunkRows) {
    lock.unlock();
    for (std::size_t i = 0; i < take; ++i) {
      writer_.append(chunk[i].cells(), chunk[i].column_count(), out_.back(), count_);
    }
    given_ += take;
    return;
  }
  Piece& piece = s.pieces.emplace_back();
  piece.chunk = std::move(chunk);
  piece.take = take;
  // The first row of the piece has the separator it would have had
  // written in sequence; the compact sizes are summed at the end.
  piece.count.written = given_;
  piece.count.compact_size = 0;
  given_ += take;
  // The rows of pieces written are let go here, by the thread that made
  // them: their shared parts are counted by this thread alone.
  for (; freed_ < s.next && s.pieces[freed_].done; ++freed_) {
    letting_go_.push_back(std::move(s.pieces[freed_].chunk));
  }
  // This thread only calls in a worker when none is awake: an awake one
  // takes the piece when it is done with its own, and calls in more while
  // pieces wait. Waking and starting threads cost far more than reading a
  // chunk, so they are left to the workers.
  const Help help = s.started == 0 ? s.recruit() : s.started == s.idle ? s.wake_one() : Help::None;
  lock.unlock();
  letting_go_.clear();  // without the lock
  call_in(state_, help);
}

EscapedRowWorkers::Help EscapedRowWorkers::State::wake_one() {
  if (idle <= waking) return Help::None;
  ++waking;
  return Help::Wake;
}

EscapedRowWorkers::Help EscapedRowWorkers::State::recruit() {
  if (next >= pieces.size()) return Help::None;
  if (idle > waking) return wake_one();
  if (started >= kEscapedRowWorkers) return Help::None;
  ++started;
  return Help::Start;
}

void EscapedRowWorkers::call_in(const std::shared_ptr<State>& state, Help help) {
  if (help == Help::Wake) state->wake.notify_one();
  if (help != Help::Start) return;
  try {
    std::thread([state] { work(state); }).detach();
  } catch (...) {
    // No thread to be had: the started ones (or `finish`) write it.
    std::lock_guard lock(state->mutex);
    --state->started;
  }
}

void EscapedRowWorkers::work(const std::shared_ptr<State>& state) {
  State& s = *state;
  EscapedRowWriter writer = s.writer;  // its scratch cells are its own
  // Text bytes per wire byte of this thread's last piece: the next text is
  // made that large at once instead of growing (and being copied) a dozen
  // times, but never larger than a fixed multiple of its rows' own bytes.
  double text_per_wire_byte = 0;
  std::unique_lock lock(s.mutex);
  for (;;) {
    ++s.idle;
    while (!s.stopping && s.next >= s.pieces.size()) {
      s.wake.wait(lock);
      // A wake-up spends one asked for, even when another worker took the
      // piece first and this one waits again.
      if (s.waking > 0) --s.waking;
    }
    --s.idle;
    if (s.stopping) return;
    Piece& piece = s.pieces[s.next++];
    // One more hand while pieces wait behind this one.
    const Help help = s.recruit();
    lock.unlock();
    call_in(state, help);
    // Written into this thread's own text and count: pieces lie side by
    // side, and threads writing into one cache line slow each other down.
    std::string text;
    EscapedRowsCount count = piece.count;
    std::exception_ptr failed;
    try {
      std::size_t wire = 0;
      for (std::size_t i = 0; i < piece.take; ++i) wire += piece.chunk[i].cells().size();
      if (text_per_wire_byte > 0) {
        const double guess = text_per_wire_byte * static_cast<double>(wire) * 1.05 + 64;
        const double most = 16.0 * static_cast<double>(wire) + 4096;
        text.reserve(static_cast<std::size_t>(std::min(guess, most)));
      }
      for (std::size_t i = 0; i < piece.take; ++i) {
        writer.append(piece.chunk[i].cells(), piece.chunk[i].column_count(), text, count);
      }
      if (wire > 0) text_per_wire_byte = static_cast<double>(text.size()) / wire;
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    piece.done = true;
    piece.text = std::move(text);
    piece.count = count;
    piece.failed = failed;
    ++s.written;
    s.done.notify_all();
  }
}

void EscapedRowWorkers::finish() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.pieces.empty()) return;
  if (s.started == 0) {
    // Not one thread could be started: the pieces are written here.
    lock.unlock();
    for (auto& piece : s.pieces) {
      for (std::size_t i = 0; i < piece.take; ++i) {
        writer_.append(piece.chunk[i].cells(), piece.chunk[i].column_count(), piece.text,
                       piece.count);
      }
    }
    lock.lock();
    s.next = s.written = s.pieces.size();
  }
  s.done.wait(lock, [&] { return s.written == s.pieces.size(); });
  for (const auto& piece : s.pieces) {
    if (piece.failed) std::rethrow_exception(piece.failed);
  }
  out_.reserve(out_.size() + s.pieces.size() + 1);
  for (auto& piece : s.pieces) {
    orvandb::Chunk().swap(piece.chunk);
    out_.push_back(std::move(piece.text));
    count_.compact_size += piece.count.compact_size;
  }
  out_.emplace_back();  // for what follows the rows
  count_.written = given_;
}

}  // namespace rurezor::engine
