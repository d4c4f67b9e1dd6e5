#include "engine/escaped_row_workers.hpp"

#include <algorithm>
#include <utility>

namespace rurezor::engine {

EscapedRowWorkers::EscapedRowWorkers(EscapedRowWriter writer, std::vector<std::string>& out,
                                     EscapedRowsCount& count)
    : writer_(std::move(writer)), out_(out), count_(count) {
  if (out_.empty()) out_.emplace_back();
}

EscapedRowWorkers::~EscapedRowWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

void EscapedRowWorkers::add(orvandb::Chunk chunk, std::size_t take) {
  take = std::min(take, chunk.size());
  if (take == 0) return;
  if (workers_.empty() && take < kEscapedChunkRows) {
    for (std::size_t i = 0; i < take; ++i) {
      writer_.append(chunk[i].cells(), chunk[i].column_count(), out_.back(), count_);
    }
    given_ += take;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Piece& piece = pieces_.emplace_back();
    piece.chunk = std::move(chunk);
    piece.take = take;
    // The first row of the piece has the separator it would have had
    // written in sequence; the compact sizes are summed at the end.
    piece.count.written = given_;
    piece.count.compact_size = 0;
    given_ += take;
    start_worker_if_needed();
  }
  wake_.notify_one();
}

// Called with the lock held: one more worker when the pieces waiting
// outnumber the idle workers (one woken but not running yet still counts).
void EscapedRowWorkers::start_worker_if_needed() {
  if (pieces_.size() - next_ <= idle_ || workers_.size() >= kEscapedRowWorkers) return;
  try {
    workers_.emplace_back([this] { work(); });
  } catch (...) {
    // No thread to be had: the started ones (or `finish`) write it.
  }
}

void EscapedRowWorkers::work() {
  EscapedRowWriter writer = writer_;  // its scratch cells are its own
  // Text bytes per wire byte of this thread's last piece: the next text is
  // made that large at once instead of growing (and being copied) a dozen
  // times, but never larger than a fixed multiple of its rows' own bytes.
  double text_per_wire_byte = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || next_ < pieces_.size(); });
    --idle_;
    if (stopping_) return;
    Piece& piece = pieces_[next_++];
    lock.unlock();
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
    orvandb::Chunk().swap(piece.chunk);  // its rows are no longer needed
    lock.lock();
    piece.text = std::move(text);
    piece.count = count;
    piece.failed = failed;
    ++written_;
    done_.notify_all();
  }
}

void EscapedRowWorkers::finish() {
  std::unique_lock lock(mutex_);
  if (pieces_.empty()) return;
  if (workers_.empty()) {
    // Not one thread could be started: the pieces are written here.
    lock.unlock();
    for (auto& piece : pieces_) {
      for (std::size_t i = 0; i < piece.take; ++i) {
        writer_.append(piece.chunk[i].cells(), piece.chunk[i].column_count(), piece.text,
                       piece.count);
      }
    }
    lock.lock();
    next_ = written_ = pieces_.size();
  }
  done_.wait(lock, [&] { return written_ == pieces_.size(); });
  for (const auto& piece : pieces_) {
    if (piece.failed) std::rethrow_exception(piece.failed);
  }
  out_.reserve(out_.size() + pieces_.size() + 1);
  for (auto& piece : pieces_) {
    out_.push_back(std::move(piece.text));
    count_.compact_size += piece.count.compact_size;
  }
  out_.emplace_back();  // for what follows the rows
  count_.written = given_;
}

}  // namespace rurezor::engine
