/*
 * Keeps query results by id under one mutex, with an expiry time per entry and a running byte
 * total. There is no timer: put, find and each round of wait_for_change drop expired entries
 * first. A successful put wakes the waiters, which then look their id up again.
 */
#include "grpc/query_store.hpp"

namespace orvand::grpc_service {

bool QueryStore::put(std::shared_ptr<const StoredQuery> query) {
  std::lock_guard lock(mu_);
  expire_locked();
  // An exact fit is accepted, and the bytes just freed by expiry already count as room.
  if (bytes_ + query->bytes > max_bytes_) return false;
  bytes_ += query->bytes;
  auto id = query->id;
  // The lifetime runs from this put; a find does not extend it.
  entries_[id] = Entry{std::move(query), std::chrono::steady_clock::now() + keep_for_};
  changed_.notify_all();
  return true;
}

std::shared_ptr<const StoredQuery> QueryStore::find(const std::string& id) {
  std::lock_guard lock(mu_);
  expire_locked();
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.query;
}

std::shared_ptr<const StoredQuery> QueryStore::wait_for_change(
    const std::string& id, std::optional<std::int32_t> seen,
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    expire_locked();
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    const auto& q = it->second.query;
    if (!seen || q->completion_status != *seen || q->completion_status == 2) return q;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return q;
  }
}

// The caller must hold mu_. A shared pointer handed out earlier keeps its query alive after the
// entry goes.
void QueryStore::expire_locked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires <= now) {
      bytes_ -= it->second.query->bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

orvandb::core::grpc::QueryStatus status_of(const StoredQuery& query) {
  orvandb::core::grpc::QueryStatus s;
  s.query_id = query.id;
  s.completion_status = query.completion_status;
  s.chunk_count = query.chunks.size();
  s.row_count = static_cast<std::int64_t>(query.row_count);
  s.progress = query.completion_status == 2 ? 1.0 : 0.0;
  return s;
}

}  // namespace orvand::grpc_service
