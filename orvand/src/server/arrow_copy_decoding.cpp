/*
 * Moves stream pieces from the session thread to one decoding thread through a bounded queue;
 * `pieces_mutex_` guards the shared state and `pieces_changed_` wakes both sides. `feed` starts
 * the thread with the first piece, and `decode_pieces` runs the decoder in arrival order outside
 * the lock. The first failure is kept, and later calls of `feed` and `settle` return it.
 * `end_decoding` closes the queue and joins the thread.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <orvandb/core/protocol/codes.hpp>

#include "server/arrow_column_checks.hpp"
#include "server/arrow_copy_in.hpp"
#include "server/arrow_copy_scan.hpp"

// The copy's decoding thread: the pieces of the stream the session thread
// reads, queued to it, and the signal that it settled.

namespace orvand::server {
namespace {

namespace state = orvandb::core::protocol::sqlstate;
using copy_in::failure;

// Pieces of the stream read ahead of the decoding thread.
constexpr std::size_t kQueuedPieces = 8;

}  // namespace

std::expected<void, CopyFailure> ArrowCopyIn::decode(std::span<const std::byte> bytes) {
  auto ok = decoder_.feed(bytes, *this);
  if (ok) return {};
  // The decoder's callbacks leave the real cause in `failure_`; its own error then says only that
  // a callback stopped it.
  if (failure_) return std::unexpected(*failure_);
  return std::unexpected(
      failure(state::kBadCopyFileFormat, "invalid Arrow IPC stream: " + ok.error().message));
}

void ArrowCopyIn::decode_pieces() {
  std::unique_lock lock(pieces_mutex_);
  while (true) {
    pieces_changed_.wait(lock, [&] { return no_more_pieces_ || !pieces_.empty(); });
    // Empty after the wait means no more will come; pieces queued before a normal end are still
    // decoded.
    if (pieces_.empty()) return;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    // After a failure the rest of the stream is read and dropped.
    const bool skip = decode_failure_.has_value() || abandoned_;
    // Set before unlocking: the queue may be empty while this piece is in work, and `settle` must
    // not return yet.
    decoding_piece_ = true;
    lock.unlock();
    std::optional<CopyFailure> outcome;
    if (!skip) {
      if (auto ok = decode(std::as_bytes(std::span(piece.data(), piece.size()))); !ok)
        outcome = std::move(ok.error());
    }
    piece.clear();
    lock.lock();
    decoding_piece_ = false;
    if (outcome && !decode_failure_) decode_failure_ = std::move(outcome);
    if (spare_.size() < kQueuedPieces) spare_.push_back(std::move(piece));
    pieces_changed_.notify_all();
    // Signals when the queue has run dry or decoding has failed, for a session thread that waits
    // on the descriptor.
    if ((decode_failure_ || pieces_.empty()) && settled_fd_.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(settled_fd_.get(), &one, sizeof one);
    }
  }
}

std::expected<void, CopyFailure> ArrowCopyIn::feed(std::string piece) {
  std::unique_lock lock(pieces_mutex_);
  if (!decoding_.joinable()) decoding_ = std::thread([this] { decode_pieces(); });
  // With eight pieces queued the caller waits, which bounds the memory read ahead. A failure also
  // ends the wait.
  pieces_changed_.wait(
      lock, [&] { return decode_failure_.has_value() || pieces_.size() < kQueuedPieces; });
  if (decode_failure_) return std::unexpected(*decode_failure_);
  pieces_.push_back(std::move(piece));
  pieces_changed_.notify_all();
  return {};
}

std::expected<void, CopyFailure> ArrowCopyIn::settle() {
  std::unique_lock lock(pieces_mutex_);
  pieces_changed_.wait(
      lock, [&] { return decode_failure_.has_value() || (pieces_.empty() && !decoding_piece_); });
  if (decode_failure_) return std::unexpected(*decode_failure_);
  return {};
}

bool ArrowCopyIn::settled_within(std::chrono::milliseconds wait) {
  std::unique_lock lock(pieces_mutex_);
  // True on failure as well; `settle` then tells which it was.
  return pieces_changed_.wait_for(lock, wait, [&] {
    return decode_failure_.has_value() || (pieces_.empty() && !decoding_piece_);
  });
}

void ArrowCopyIn::take_settled_signal() noexcept {
  std::uint64_t count = 0;
  // One read takes the whole count and resets it, however many signals came.
  if (settled_fd_.valid()) (void)!::read(settled_fd_.get(), &count, sizeof count);
}

std::string ArrowCopyIn::spare_piece() {
  std::lock_guard lock(pieces_mutex_);
  if (spare_.empty()) return {};
  std::string piece = std::move(spare_.back());
  spare_.pop_back();
  return piece;
}

void ArrowCopyIn::end_decoding(bool abandon) {
  {
    std::lock_guard lock(pieces_mutex_);
    no_more_pieces_ = true;
    if (abandon) {
      abandoned_ = true;
      pieces_.clear();
      // `on_schema` checks `abandoned_` under the same mutex, so a scan registered after this
      // point is aborted there.
      if (running_scan_) running_scan_->abort();
    }
    pieces_changed_.notify_all();
  }
  // Joined without the mutex, which the thread needs to finish.
  if (decoding_.joinable()) decoding_.join();
  // The scan may be gone before the copy (`finish` ends it): nothing is left
  // to stop it from another thread.
  std::lock_guard lock(pieces_mutex_);
  running_scan_ = nullptr;
}

}  // namespace orvand::server
