#pragma once
// Results of Async and Adaptive queries, kept for their GetQueryResult calls
// until they expire. The total size is capped so that callers who never
// fetch cannot grow the process without bound.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvandb/core/grpc/messages.hpp"

namespace orvand::grpc_service {

struct StoredQuery {
  std::string id;
  std::int32_t completion_status = 0;
  std::uint64_t row_count = 0;
  /// Per chunk, its parts (each a piece of one IPC stream).
  std::vector<std::vector<std::string>> chunks;
  std::size_t bytes = 0;
};

class QueryStore {
 public:
  QueryStore(std::chrono::seconds keep_for, std::size_t max_bytes)
      : keep_for_(keep_for), max_bytes_(max_bytes) {}

  /// Keeps a query; false when it would pass the size cap.
  bool put(std::shared_ptr<const StoredQuery> query);
  [[nodiscard]] std::shared_ptr<const StoredQuery> find(const std::string& id);
  /// The query's status once it differs from `seen`, or the latest one at
  /// `deadline`; nothing for an unknown id.
  [[nodiscard]] std::shared_ptr<const StoredQuery> wait_for_change(
      const std::string& id, std::optional<std::int32_t> seen,
      std::chrono::steady_clock::time_point deadline);

 private:
  void expire_locked();

  struct Entry {
    std::shared_ptr<const StoredQuery> query;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::seconds keep_for_;
  std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

orvandb::core::grpc::QueryStatus status_of(const StoredQuery& query);

}  // namespace orvand::grpc_service
