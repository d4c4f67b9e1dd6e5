#include "engine/chunk_source.hpp"

#include <new>
#include <utility>

namespace orvand::engine {

ChunkOwner ChunkSource::next(duckdb_result* result) {
  std::unique_lock lock(mu_);
  if (thread_.joinable()) {
    cv_.wait(lock, [&] { return !ready_.empty() || short_of_memory_ || !fetching_; });
  }
  if (ready_.empty()) {
    // The fetching thread could not keep a chunk: the answer cannot go on,
    // as if this thread had run out of memory itself.
    if (short_of_memory_) throw std::bad_alloc();
    if (ended_) return ChunkOwner(nullptr);
    fetching_ = true;
    lock.unlock();
    ChunkOwner c(duckdb_fetch_chunk(*result));
    lock.lock();
    fetching_ = false;
    if (c.get() == nullptr) ended_ = true;
    lock.unlock();
    cv_.notify_all();
    return c;
  }
  ChunkOwner c = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return c;
}

void ChunkSource::fetch_ahead(duckdb_result* result) {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // The end was fetched already: there is nothing ahead.
    if (ended_) return;
    stop_ = false;
  }
  thread_ = std::thread([this, result] { run(result); });
}

void ChunkSource::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ChunkSource::run(duckdb_result* result) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || ended_ || (ready_.size() < kAhead && !fetching_); });
    if (stop_ || ended_) return;
    fetching_ = true;
    lock.unlock();
    ChunkOwner c(duckdb_fetch_chunk(*result));
    const bool end = c.get() == nullptr;
    lock.lock();
    fetching_ = false;
    if (end) ended_ = true;
    try {
      ready_.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      short_of_memory_ = true;
      cv_.notify_all();
      return;
    }
    cv_.notify_all();
    if (end) return;
  }
}

}  // namespace orvand::engine
