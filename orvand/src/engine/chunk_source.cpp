#include "engine/chunk_source.hpp"

#include <new>
#include <thread>
#include <utility>

namespace orvand::engine {

ChunkSource::~ChunkSource() {
  stop();
  // Chunks are let go here, not by a thread that may run later.
  std::lock_guard lock(state_->mu);
  state_->ready.clear();
}

ChunkOwner ChunkSource::next(duckdb_result* result) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (ahead_) {
    s.cv.wait(lock, [&] { return !s.ready.empty() || s.short_of_memory || !s.fetching; });
  }
  if (s.ready.empty()) {
    // The fetching thread could not keep a chunk: the answer cannot go on,
    // as if this thread had run out of memory itself.
    if (s.short_of_memory) throw std::bad_alloc();
    if (s.ended) return ChunkOwner(nullptr);
    s.fetching = true;
    lock.unlock();
    ChunkOwner c(duckdb_fetch_chunk(*result));
    lock.lock();
    s.fetching = false;
    if (c.get() == nullptr) s.ended = true;
    lock.unlock();
    s.cv.notify_all();
    return c;
  }
  ChunkOwner c = std::move(s.ready.front());
  s.ready.pop_front();
  lock.unlock();
  s.cv.notify_all();
  return c;
}

void ChunkSource::fetch_ahead(duckdb_result* result) {
  if (ahead_) return;
  std::uint64_t turn = 0;
  {
    std::lock_guard lock(state_->mu);
    // The end was fetched already: there is nothing ahead.
    if (state_->ended) return;
    turn = state_->run;
  }
  std::thread([state = state_, turn, result] { run(state, turn, result); }).detach();
  ahead_ = true;
}

void ChunkSource::stop() {
  if (!ahead_) return;
  ahead_ = false;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  ++s.run;
  s.cv.notify_all();
  // Only the thread can be fetching: the caller is here.
  s.cv.wait(lock, [&] { return !s.fetching; });
}

void ChunkSource::run(const std::shared_ptr<State>& state, std::uint64_t turn,
                      duckdb_result* result) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  while (true) {
    s.cv.wait(lock,
              [&] { return s.run != turn || s.ended || (s.ready.size() < kAhead && !s.fetching); });
    if (s.run != turn || s.ended) return;
    s.fetching = true;
    lock.unlock();
    ChunkOwner c(duckdb_fetch_chunk(*result));
    const bool end = c.get() == nullptr;
    lock.lock();
    s.fetching = false;
    if (end) s.ended = true;
    try {
      s.ready.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      s.short_of_memory = true;
      s.cv.notify_all();
      return;
    }
    s.cv.notify_all();
    if (end) return;
  }
}

}  // namespace orvand::engine
