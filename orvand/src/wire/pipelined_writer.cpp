/*
 * Moves filled buffers from the submitting thread to a writer thread and back for reuse. submit
 * queues a buffer in waiting_, run swaps the whole queue into writing_ and sends it unlocked, and
 * the emptied storage returns through spare_. One mutex and one condition variable cover the
 * shared state, and the first write failure stays in status_.
 */
#include "wire/pipelined_writer.hpp"

#include <sys/uio.h>

#include <array>
#include <utility>

namespace orvand::wire {

PipelinedWriter::PipelinedWriter(SocketStream& io) : io_(io) {
  waiting_.reserve(kMaxBuffers);
  writing_.reserve(kMaxBuffers);
  spare_.reserve(kMaxBuffers);
  // Started last, because run uses the other members at once.
  thread_ = std::thread([this] { run(); });
}

PipelinedWriter::~PipelinedWriter() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_.empty() && in_flight_ == 0; });
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

IoStatus PipelinedWriter::submit(OutBuffer& buffer) {
  std::unique_lock lock(mu_);
  // Slots also come free after a failure, since run still empties its batches.
  cv_.wait(lock, [&] { return waiting_.size() + in_flight_ < kMaxBuffers; });
  if (status_ != IoStatus::Ok) {
    buffer.clear();
    return status_;
  }
  waiting_.push_back(std::move(buffer));
  if (spare_.empty()) {
    buffer = OutBuffer();
  } else {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  // Must be worked out under the lock, before the thread can take the queue.
  const bool was_idle = waiting_.size() == 1 && in_flight_ == 0;
  lock.unlock();
  // A busy thread looks at the queue again before it sleeps.
  if (was_idle) cv_.notify_all();
  return IoStatus::Ok;
}

IoStatus PipelinedWriter::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiting_.empty() && in_flight_ == 0; });
  return status_;
}

void PipelinedWriter::run() {
  std::array<iovec, kMaxBuffers> parts{};
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !waiting_.empty() || quit_; });
    if (waiting_.empty()) return;
    std::swap(writing_, waiting_);
    in_flight_ = writing_.size();
    // After a failure, batches are dropped but still recycled, so waiting callers wake.
    const bool failed = status_ != IoStatus::Ok;
    lock.unlock();
    // Only this thread touches writing_ while in_flight_ is set.
    IoStatus s = IoStatus::Ok;
    if (!failed) {
      std::size_t n = 0;
      for (OutBuffer& b : writing_) {
        if (!b.empty()) parts[n++] = iovec{const_cast<char*>(b.data()), b.size()};
      }
      s = io_.write_all(parts.data(), n);
    }
    for (OutBuffer& b : writing_) b.clear();
    lock.lock();
    // Keeps the first failure; a skipped batch's Ok cannot replace it.
    if (status_ == IoStatus::Ok) status_ = s;
    for (OutBuffer& b : writing_) spare_.push_back(std::move(b));
    writing_.clear();
    in_flight_ = 0;
    lock.unlock();
    cv_.notify_all();
    lock.lock();
  }
}

}  // namespace orvand::wire
