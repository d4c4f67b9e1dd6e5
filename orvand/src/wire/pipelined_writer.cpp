#include "wire/pipelined_writer.hpp"

#include <utility>

namespace orvand::wire {

PipelinedWriter::PipelinedWriter(SocketStream& io) : io_(io), thread_([this] { run(); }) {}

PipelinedWriter::~PipelinedWriter() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

IoStatus PipelinedWriter::submit(OutBuffer& buffer) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  if (status_ != IoStatus::Ok) {
    buffer.clear();
    return status_;
  }
  std::swap(pending_, buffer);
  buffer.clear();
  busy_ = true;
  lock.unlock();
  cv_.notify_all();
  return IoStatus::Ok;
}

IoStatus PipelinedWriter::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  return status_;
}

void PipelinedWriter::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return busy_ || quit_; });
    if (!busy_) return;
    lock.unlock();
    // Only this thread touches pending_ while busy_ is set.
    const IoStatus s = io_.write_all(pending_.data(), pending_.size());
    lock.lock();
    status_ = s;
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace orvand::wire
